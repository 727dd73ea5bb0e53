#include "skin/Edit.h"

#include <QValidator>

#include <algorithm>
#include <limits>

namespace pelta::skin {

namespace {

// Cuts what typing or pasting adds beyond the limit, never what was there before.
class LimitValidator : public QValidator {
public:
    explicit LimitValidator(Edit* edit) : QValidator(edit), m_edit(edit) {}

    State validate(QString& input, int& pos) const override {
        const int limit = m_edit->Limit();
        const qsizetype before = m_edit->Accepted().size();
        if (m_edit->Placing() || limit <= 0 || input.size() <= limit || input.size() <= before)
            return Acceptable;
        const qsizetype allowed = std::max<qsizetype>(limit, before);
        const qsizetype excess = input.size() - allowed;
        qsizetype from = std::max<qsizetype>(0, pos - excess);
        // The limit counts UTF-16 units: a character of two is kept or cut whole.
        if (from > 0 && from < pos && input[from].isLowSurrogate() &&
            input[from - 1].isHighSurrogate())
            --from;
        input.remove(from, pos - from);
        pos = static_cast<int>(from);
        if (input.size() > allowed) {
            qsizetype keep = allowed;
            if (input[keep].isLowSurrogate() && input[keep - 1].isHighSurrogate()) --keep;
            input.truncate(keep);
        }
        return Acceptable;
    }

private:
    Edit* m_edit;
};

}  // namespace

void Edit::PlaceText(const QString& text) {
    m_placing = true;
    setText(text);
    m_placing = false;
}

Edit::Edit(QWidget* parent) : QLineEdit(parent) {
    // Qt's own limit would cut program-set text too; ours is in the validator.
    setMaxLength(std::numeric_limits<int>::max());
    setValidator(new LimitValidator(this));
    connect(this, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_accepted = text; });
}

}  // namespace pelta::skin
