#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "cli/InterruptGuard.h"
#include "cli/ProgressLine.h"
#include "cli/TerminalObserver.h"
#include "operations/DigestPass.h"

namespace pelta::cli {

// The progress line of an image being hashed, "NAME  bytes / total  percent  speed  left", and
// its stop test: Ctrl-C, SIGTERM and SIGHUP end the pass (an InterruptGuard must be alive).
class DigestProgress : public TerminalObserver {
public:
    DigestProgress(operations::Session& session, std::ostream& err, bool show, std::string name)
        : TerminalObserver(session, err, show), m_name(std::move(name)) {}

    // Binds the options' progress and stop test to this line; it must outlive their use.
    void Attach(operations::DigestOptions& options) {
        options.Progress = [this](int64_t done, int64_t total) {
            m_done = done;
            m_total = total;
            Pump();
        };
        options.Stop = [] { return InterruptGuard::Requested(); };
    }

private:
    std::string ProgressText() override {
        return m_name + "  " +
               TransferLine(static_cast<double>(m_done), static_cast<double>(m_total), Elapsed());
    }

    std::string m_name;
    int64_t m_done = 0;
    int64_t m_total = 0;
};

}  // namespace pelta::cli
