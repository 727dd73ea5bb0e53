#pragma once

#include <QLineEdit>

namespace pelta::skin {

// An edit field whose length limit governs typing only: text the program places into it is
// kept whole, and a field already over its limit can still be shortened.
class Edit : public QLineEdit {
public:
    explicit Edit(QWidget* parent);

    // 0 for no limit.
    int Limit() const { return m_limit; }
    void SetLimit(int limit) { m_limit = limit; }
    // Text from the program rather than the keyboard: kept whole, whatever the limit.
    void PlaceText(const QString& text);
    bool Placing() const { return m_placing; }
    // The text as it was before the change being checked.
    const QString& Accepted() const { return m_accepted; }

private:
    int m_limit = 0;
    QString m_accepted;
    bool m_placing = false;
};

}  // namespace pelta::skin
