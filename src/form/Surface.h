#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "operations/RunOptions.h"
#include "transfer/ConsoleObserver.h"

namespace pelta::form {

// The texts the core changes on the window: labels and the two status panels. ContainerLabel
// is ours: what a compressed image is stored as, beside the image's size, which no other text
// of the window carries.
enum class Text {
    Label1,
    Label2,
    Label3,
    Label4,
    Label5,
    Label6,
    Label7,
    Label16,
    Label18,
    ContainerLabel,
    Status0,
    Status1
};
enum class Bar { ProgressBar1, ProgressBar2, ProgressBar3 };
enum class Control {
    LoadxISOButton,
    ExtractButton,
    AbortButton,
    RadioGroup,
    RenXBECheckBox,
    RenXBEEdit,
    Timer1,
};
enum class Field { XboxIPEdit, LoginEdit, PassEdit, PartEdit, XboxDirEdit, RenXBEEdit };

using operations::Mode;

// The window's controls as FormView drives them: the window implements it, and so do the tests
// that check the window's texts without a window. Every method does nothing by default.
class Surface {
public:
    virtual ~Surface() = default;

    // Texts are UTF-8.
    virtual void SetText(Text, std::string_view /*utf8*/) {}
    // The hint shown when the pointer rests on a text ("\r" breaks its lines; empty: none).
    virtual void SetHint(Text, std::string_view /*utf8*/) {}
    // Paint one text (or the whole window) at once, without running the event loop.
    virtual void Repaint(Text) {}
    virtual void RepaintAll() {}
    // Bars: FormView keeps the model (see BarModel) and forwards every change.
    virtual void SetBar(Bar, int32_t /*position*/, int32_t /*maximum*/) {}
    virtual void SetEnabled(Control, bool) {}
    // Leaves the mode group with no item chosen.
    virtual void ClearMode() {}
    virtual void Focus(Control) {}

    // Let the event loop handle what is pending, then return. Never blocks.
    virtual void Pump() {}

    // Questions to the user. Texts may hold "\r" as the line break.
    virtual void Info(std::string_view /*utf8*/) {}
    virtual bool AskOkCancel(std::string_view /*utf8*/) { return true; }

    // What the user chose, read at the moment the core needs it.
    virtual Mode GetMode() const { return Mode::None; }
    virtual bool TitleChecked() const { return false; }
    // Field texts as 8-bit Windows-1252 bytes, the way names are sent to the console; the title
    // field as UTF-8, since the XBE holds its title as UTF-16.
    virtual std::string FieldText(Field) const { return {}; }
    virtual void SetFieldText(Field, std::string_view /*bytes*/) {}

    // Now on the day clock; tests override it to control the clock.
    virtual double Now() const { return transfer::DayClockNow(); }
};

}  // namespace pelta::form
