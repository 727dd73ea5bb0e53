#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "operations/Frontend.h"

namespace pelta::testing {

// A front end for core tests: remembers every text and bar, answers questions from a queue
// and lets a test drive the clock and react to pumps.
class RecordingFrontend : public operations::Frontend {
public:
    void SetText(operations::Text t, std::string_view text) override {
        texts[t] = std::string(text);
        history.push_back(std::string(text));
    }
    void Repaint(operations::Text t) override { repaints[t]++; }
    void RepaintAll() override { repaintAll++; }
    void SetBar(operations::Bar b, int32_t position, int32_t maximum) override {
        bars[b] = {position, maximum};
    }
    void SetEnabled(operations::Control c, bool on) override { enabled[c] = on; }
    void ClearMode() override { modeCleared++; }
    void Focus(operations::Control c) override { focused = c; }
    void Pump() override {
        pumps++;
        if (onPump) onPump();
    }
    void Info(std::string_view text) override { infos.push_back(std::string(text)); }
    bool AskOkCancel(std::string_view text) override {
        questions.push_back(std::string(text));
        if (answers.empty()) return true;
        bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    operations::Mode GetMode() const override { return mode; }
    bool TitleChecked() const override { return titleChecked; }
    std::string FieldText(operations::Field f) const override {
        auto it = fields.find(f);
        return it == fields.end() ? std::string() : it->second;
    }
    void SetFieldText(operations::Field f, std::string_view text) override {
        fields[f] = std::string(text);
    }
    double Now() const override { return clock ? clock() : operations::Frontend::Now(); }

    std::string TextOf(operations::Text t) const {
        auto it = texts.find(t);
        return it == texts.end() ? std::string() : it->second;
    }

    struct BarValue {
        int32_t position = 0;
        int32_t maximum = 100;
    };

    std::map<operations::Text, std::string> texts;
    std::vector<std::string> history;
    std::map<operations::Text, int> repaints;
    int repaintAll = 0;
    std::map<operations::Bar, BarValue> bars;
    std::map<operations::Control, bool> enabled;
    int modeCleared = 0;
    std::optional<operations::Control> focused;
    int pumps = 0;
    std::function<void()> onPump;
    std::vector<std::string> infos;
    std::vector<std::string> questions;
    std::deque<bool> answers;
    operations::Mode mode = operations::Mode::None;
    bool titleChecked = false;
    std::map<operations::Field, std::string> fields;
    std::function<double()> clock;
};

}  // namespace pelta::testing
