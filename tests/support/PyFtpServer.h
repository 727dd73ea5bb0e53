#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace pelta::testing {

// A real FTP server (pyftpdlib under Debian's own Python) on 127.0.0.1 serving `root`, with the
// one user xbox/xbox; stopped when this object goes. Available() is false when the interpreter
// or the package is missing.
class PyFtpServer {
public:
    static constexpr const char* kPython = "/usr/bin/python3";

    // Asked of the interpreter once per test program: it takes a tenth of a second.
    static bool Available() {
        static const bool available =
            std::system("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") == 0;
        return available;
    }

    // uploadLimit: bytes per second the server reads from a data connection (0: no limit).
    explicit PyFtpServer(const std::filesystem::path& root, long uploadLimit = 0) {
        const std::string script =
            "import sys, logging\n"
            "from pyftpdlib.authorizers import DummyAuthorizer\n"
            "from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler\n"
            "from pyftpdlib.servers import FTPServer\n"
            "logging.basicConfig(level=logging.ERROR)\n"
            "a = DummyAuthorizer()\n"
            "a.add_user('xbox', 'xbox', sys.argv[1], perm='elradfmwMT')\n"
            "from pyftpdlib.handlers import ActiveDTP\n"
            // Once connected, the active connector hands its socket over but keeps its number,
            // and the next PORT's close of it unregisters whatever socket has that number now:
            // with several sessions at once, another session's data connection goes deaf.
            "class A(ActiveDTP):\n"
            "    def handle_connect(self):\n"
            "        ActiveDTP.handle_connect(self)\n"
            "        self._fileno = None\n"
            "class H(FTPHandler): pass\n"
            "H.active_dtp = A\n"
            "H.authorizer = a\n"
            // Its pause before refusing a log-in (3 s, against guessing) would only slow the
            // tests of a refused one down; what they check is the refusal.
            "H.auth_failed_timeout = 0\n"
            "limit = int(sys.argv[2])\n"
            "if limit:\n"
            "    class D(ThrottledDTPHandler): pass\n"
            "    D.read_limit = limit\n"
            "    H.dtp_handler = D\n"
            // A test or bench that dies without unwinding must not leave its server behind:
            // the server ends once its parent is gone (it is then a child of another process).
            "import os, threading, time\n"
            "parent = os.getppid()\n"
            "def watch():\n"
            "    while os.getppid() == parent: time.sleep(0.2)\n"
            "    os._exit(0)\n"
            "threading.Thread(target=watch, daemon=True).start()\n"
            "s = FTPServer(('127.0.0.1', 0), H)\n"
            "print(s.address[1], flush=True)\n"
            "s.serve_forever(timeout=0.1)\n";
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string rootText = root.string();
        const std::string limitText = std::to_string(uploadLimit);
        std::vector<char*> argv = {
            const_cast<char*>(kPython),           const_cast<char*>("-c"),
            const_cast<char*>(script.c_str()),    const_cast<char*>(rootText.c_str()),
            const_cast<char*>(limitText.c_str()), nullptr};
        if (::posix_spawn(&m_pid, kPython, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        FILE* in = ::fdopen(out[0], "r");
        unsigned port = 0;
        if (in != nullptr && std::fscanf(in, "%u", &port) == 1)
            m_port = static_cast<uint16_t>(port);
        if (in != nullptr) std::fclose(in);
    }
    ~PyFtpServer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    PyFtpServer(const PyFtpServer&) = delete;
    PyFtpServer& operator=(const PyFtpServer&) = delete;

    // 0 when the server did not come up.
    uint16_t Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

}  // namespace pelta::testing
