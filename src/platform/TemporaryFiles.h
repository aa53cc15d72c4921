#pragma once
// The process-wide list of temporary files that are open right now (written to, not yet renamed
// into place), and of private scratch folders. On SIGINT or SIGTERM, and when the process exits,
// the files are removed, then the folders (when empty), so an interrupted run leaves no hidden
// partial files or scratch folders behind. Paths are copied into fixed storage when they are
// registered (before the file is made), so the removal only reads memory and calls unlink().
//
// The signal handler itself only wakes a thread of ours. That thread refuses new set renames,
// waits for the ones under way, stops every other thread of the process (so none creates or
// renames a file any more, a library writing to a registered name included; a thread still inside
// a system call is waited for, however long the machine keeps it from a processor, and so is one
// that keeps the stop signal blocked while it runs; a thread started meanwhile is stopped too),
// ends the child processes it lists, removes the files and ends the process by the signal.
#include <sys/types.h>

#include <filesystem>

#include "platform/Error.h"

namespace lw {

class TemporaryFiles {
public:
    // Registers `path` for removal on interruption; the first registration installs the signal
    // handlers. Unregistered when the object goes away (after the file was renamed or removed).
    class Registration {
    public:
        enum class Kind { file, folder };
        Registration() = default;
        explicit Registration(const std::filesystem::path& path, Kind kind = Kind::file);
        ~Registration();
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        void release() noexcept;

    private:
        int slot_ = -1;
    };

    // Thrown when a set rename begins after an interruption began.
    class Interrupted : public Error {
    public:
        using Error::Error;
    };

    // Held while a set of files is renamed into place (or put back after a failed rename): an
    // interruption waits for it to end before removing anything, so a set is never left half in
    // place. Throws Interrupted when an interruption has begun.
    class SetRename {
    public:
        SetRename();
        ~SetRename();
        SetRename(const SetRename&) = delete;
        SetRename& operator=(const SetRename&) = delete;
    };

    // A child process the run started, listed while it runs: an interruption ends it (SIGTERM,
    // then SIGKILL after half a second) and waits for it to end before removing the files, so no
    // child outlives the process or writes on. Made before the child is started, it holds an
    // interruption back until attach() (throws Interrupted when one has begun). The child is named
    // by its pidfd when there is one, else by its pid: release() before reaping it.
    class ChildProcess {
    public:
        ChildProcess();
        ~ChildProcess();
        ChildProcess(const ChildProcess&) = delete;
        ChildProcess& operator=(const ChildProcess&) = delete;
        void attach(pid_t pid, int pidfd) noexcept;
        void release() noexcept;

    private:
        bool holding_ = false;
        int slot_ = -1;
    };

    // Removes every registered file, then every registered folder left empty, now (async-signal-safe). Only for the end of the process or
    // of a cancelled run whose writers have all stopped.
    static void removeAll() noexcept;

    // SIGINT and SIGTERM remove every registered file, then the previous disposition runs (the
    // default one ends the process by the signal). Signals the process ignores stay ignored.
    // Idempotent; called by the first registration.
    static void installSignalHandlers();

    // Registered files right now (for tests).
    static int count() noexcept;
};

}  // namespace lw
