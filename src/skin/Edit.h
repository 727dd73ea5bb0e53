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

private:
    int m_limit = 0;
};

}  // namespace pelta::skin
