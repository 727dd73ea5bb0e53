/*
 * Implements form::Surface on plain public fields so that a test can run form code and then look
 * at what it did. Calls that show something write into maps, lists and counters which the test
 * reads afterwards, while calls that ask something are answered from fields the test fills
 * beforehand. The view member is built on this same object, so one instance serves both as the
 * surface and as the way to it. Reset puts the fields and the view back between cases.
 */
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "form/FormView.h"
#include "form/Surface.h"

namespace pelta::testing {

// The window's controls without a window, for tests of what the window shows: remembers every
// text and bar, answers questions from a queue and lets a test drive the clock and react to
// pumps. Its view turns the core's reports into those texts, as the window's does.
class RecordingFrontend : public form::Surface {
public:
    RecordingFrontend() = default;
    // view is built from *this, so a copy would carry a view made for the other object.
    RecordingFrontend(const RecordingFrontend&) = delete;
    RecordingFrontend& operator=(const RecordingFrontend&) = delete;

    // Setting "A" and then "B" on the same t leaves texts[t] at "B" and adds both to history,
    // which keeps the order but not which text each belonged to.
    void SetText(form::Text t, std::string_view text) override {
        texts[t] = std::string(text);
        history.push_back(std::string(text));
    }
    void Repaint(form::Text t) override { repaints[t]++; }
    void RepaintAll() override { repaintAll++; }
    void SetBar(form::Bar b, int32_t position, int32_t maximum) override {
        bars[b] = {position, maximum};
    }
    void SetEnabled(form::Control c, bool on) override { enabled[c] = on; }
    void ClearMode() override { modeCleared++; }
    void Focus(form::Control c) override { focused = c; }
    // The count goes up before the callback, so onPump sees 1 on the first pump.
    void Pump() override {
        pumps++;
        if (onPump) onPump();
    }
    void Info(std::string_view text) override { infos.push_back(std::string(text)); }
    // An empty queue means OK: with answers holding one false, the first question gets false and
    // the second true.
    bool AskOkCancel(std::string_view text) override {
        questions.push_back(std::string(text));
        if (answers.empty()) return true;
        bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    operations::Mode GetMode() const override { return mode; }
    bool TitleChecked() const override { return titleChecked; }
    std::string FieldText(form::Field f) const override {
        auto it = fields.find(f);
        return it == fields.end() ? std::string() : it->second;
    }
    void SetFieldText(form::Field f, std::string_view text) override {
        fields[f] = std::string(text);
    }
    // The base is named explicitly because a plain Now() would call this override again without
    // end.
    double Now() const override { return clock ? clock() : form::Surface::Now(); }

    form::FormView view{*this};

    // Forgets everything shown and answered, as a fresh window would have it.
    void Reset() {
        texts.clear();
        history.clear();
        repaints.clear();
        repaintAll = 0;
        bars.clear();
        enabled.clear();
        modeCleared = 0;
        focused.reset();
        pumps = 0;
        // Dropped so that a callback holding references to a finished test's locals is not called
        // later.
        onPump = nullptr;
        infos.clear();
        questions.clear();
        answers.clear();
        mode = operations::Mode::None;
        titleChecked = false;
        fields.clear();
        clock = nullptr;
        // Comes after the clearing, so anything the view shows while resetting stays recorded.
        view.Reset();
    }

    std::string TextOf(form::Text t) const {
        auto it = texts.find(t);
        return it == texts.end() ? std::string() : it->second;
    }

    // These defaults appear when a test looks up a bar with [] before SetBar has stored one.
    struct BarValue {
        int32_t position = 0;
        int32_t maximum = 100;
    };

    std::map<form::Text, std::string> texts;
    std::vector<std::string> history;
    std::map<form::Text, int> repaints;
    int repaintAll = 0;
    std::map<form::Bar, BarValue> bars;
    std::map<form::Control, bool> enabled;
    int modeCleared = 0;
    std::optional<form::Control> focused;
    int pumps = 0;
    std::function<void()> onPump;
    std::vector<std::string> infos;
    std::vector<std::string> questions;
    std::deque<bool> answers;
    operations::Mode mode = operations::Mode::None;
    bool titleChecked = false;
    std::map<form::Field, std::string> fields;
    std::function<double()> clock;
};

}  // namespace pelta::testing
