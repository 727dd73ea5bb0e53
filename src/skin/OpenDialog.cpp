/*
 * Splits the filter string into description and pattern pairs and uses them both to fill Qt's file
 * dialog and to test names. Execute takes a queued answer if there is one and otherwise runs the
 * dialog. The stored file name changes only on confirmation, and it decides which filter entry the
 * next dialog opens on.
 */
#include "skin/OpenDialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>

namespace pelta::skin {

namespace {

// "*.iSO" -> "*.[iI][sS][oO]": a pattern that matches in any letter case even where the
// platform's dialog compares names case-sensitively.
QString AnyCase(const QString& pattern) {
    QString out;
    for (QChar c : pattern) {
        // Only characters with two distinct cases need a bracket; digits, dots and wildcards pass
        // through unchanged.
        if (c.isLetter() && c.toLower() != c.toUpper()) {
            out += u'[';
            out += c.toLower();
            out += c.toUpper();
            out += u']';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

OpenDialog::OpenDialog(QObject* owner) : QObject(owner) {}

std::vector<QStringList> OpenDialog::EntryPatterns() const {
    std::vector<QStringList> entries;
    const QStringList parts = m_filter.split(u'|');
    // A last description without a pattern is dropped. "Images|*.iso;*.img|All|*" gives two
    // entries, the first with two patterns.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns;
        for (const QString& p : parts[i + 1].split(u';', Qt::SkipEmptyParts))
            patterns << AnyCase(p.trimmed());
        entries.push_back(patterns);
    }
    return entries;
}

QStringList OpenDialog::NameFilters() const {
    QStringList filters;
    const QStringList parts = m_filter.split(u'|');
    const std::vector<QStringList> entries = EntryPatterns();
    // Entry i has its description at part 2 * i, because EntryPatterns adds one entry for each
    // pair, even one whose pattern list is empty. The first entry above becomes "Images
    // (*.[iI][sS][oO] *.[iI][mM][gG])".
    for (size_t i = 0; i < entries.size(); ++i)
        filters << QStringLiteral("%1 (%2)").arg(parts[static_cast<qsizetype>(2 * i)],
                                                 entries[i].join(u' '));
    return filters;
}

int OpenDialog::EntryFor(const QString& fileName) const {
    // Folders are removed because the converted wildcard is anchored and must match the whole
    // name.
    const QString name = QFileInfo(fileName).fileName();
    const std::vector<QStringList> entries = EntryPatterns();
    for (size_t i = 0; i < entries.size(); ++i) {
        for (const QString& pattern : entries[i]) {
            // Case-sensitive on purpose: the pattern itself carries both cases.
            const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(pattern));
            if (re.match(name).hasMatch()) return static_cast<int>(i);
        }
    }
    return -1;
}

bool OpenDialog::Matches(const QString& fileName) const {
    return EntryFor(fileName) >= 0;
}

bool OpenDialog::Execute(QWidget* parent) {
    if (m_next) {
        const QString next = *m_next;
        // Cleared before either outcome, so a queued answer serves one call only.
        m_next.reset();
        if (next.isEmpty()) return false;
        m_fileName = next;
        return true;
    }
    QFileDialog dialog(parent);
    // Qt's own dialog: the platform's would add the file to its recent files.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    const QStringList filters = NameFilters();
    dialog.setNameFilters(filters);
    const int entry = EntryFor(m_fileName);
    // Entry 0 is already the dialog's first choice and -1 means no match, so neither needs
    // selecting.
    if (entry > 0) dialog.selectNameFilter(filters[entry]);
    QString suffix = m_defaultExt;
    // Qt wants the bare suffix: "*.iso" becomes "iso".
    suffix.remove(QStringLiteral("*."));
    dialog.setDefaultSuffix(suffix);
    dialog.setSizeGripEnabled(true);
    if (!m_fileName.isEmpty()) dialog.selectFile(m_fileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    m_fileName = dialog.selectedFiles().constFirst();
    return true;
}

}  // namespace pelta::skin
