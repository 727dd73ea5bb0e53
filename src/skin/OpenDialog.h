#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class QWidget;

namespace pelta::skin {

// A file-open dialog that keeps the last name chosen, like the one the window was designed
// with: Execute() reports whether the user confirmed, FileName() keeps the last choice.
class OpenDialog : public QObject {
public:
    explicit OpenDialog(QObject* owner);

    // Filter in "description|pattern[|description|pattern...]" form.
    QString Filter() const { return m_filter; }
    void SetFilter(const QString& filter) { m_filter = filter; }
    QString DefaultExt() const { return m_defaultExt; }
    void SetDefaultExt(const QString& ext) { m_defaultExt = ext; }
    QString FileName() const { return m_fileName; }
    void SetFileName(const QString& name) { m_fileName = name; }

    // The filter as Qt's dialog takes it; patterns match in any letter case.
    QStringList NameFilters() const;
    // Whether a file name passes the filter (the same test the dialog applies).
    bool Matches(const QString& fileName) const;
    // The first of the filter's entries that a file name passes, or -1. The dialog opens on
    // the entry the last name chosen passes (the first entry before any), so a user who picked
    // a file of the second kind finds its neighbours at once next time.
    int EntryFor(const QString& fileName) const;

    bool Execute(QWidget* parent);

    // Test seams: the next Execute() confirms this name, or cancels, without showing anything.
    void SetNextFileName(const QString& name) { m_next = name; }
    void SetNextCancel() { m_next = QString(); }

private:
    // Each entry's patterns, as Qt's dialog takes them.
    std::vector<QStringList> EntryPatterns() const;

    QString m_filter;
    QString m_defaultExt;
    QString m_fileName;
    // A queued answer: a name confirms it, an empty name cancels.
    std::optional<QString> m_next;
};

}  // namespace pelta::skin
