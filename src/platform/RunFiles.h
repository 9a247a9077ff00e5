#pragma once

#include "platform/SafeFs.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// Temporaries that say whose run made them, so that those a killed run left behind can be found
// and removed, and never those of a run still working or of another user.
//
// A run that makes temporaries in a folder first takes its lock there: the file
// ".trel-<uid>-<pid>-<tag>.lock", held with an exclusive flock for as long as the run lives. The
// kernel drops the lock when the process dies, however it dies. Its temporaries are named
// ".trel-<uid>-<pid>-<tag>-<n>.tmp", in that folder or anywhere below it. A run is provably over
// when its lock file can be locked by someone else.
namespace trel::platform {

class RunFiles
{
public:
    // Takes a new lock in the open folder `folder` (kept open by the object). Null with errno set
    // when the lock file cannot be made.
    static std::unique_ptr<RunFiles> begin(int folder);
    // Removes the lock file; the run's temporaries must be gone by then.
    ~RunFiles();
    RunFiles(const RunFiles&) = delete;
    RunFiles& operator=(const RunFiles&) = delete;

    // A fresh temporary name of this run, for a file or folder in the lock's folder or below it.
    // Any thread.
    std::string temporaryName();
    // The same in two steps, for a caller that keeps many names: a fresh number, and the name it
    // stands for.
    unsigned newTemporaryNumber();
    std::string temporaryName(unsigned number) const;
    // Makes a new folder of this run (named as a temporary) in the open folder `parent` (the
    // lock's folder or one below it; -1 for the lock's folder), mode 0700 from the start, and
    // opens it; a folder someone else made under that name is never taken. Invalid with errno set
    // on failure; `name` gets its name.
    UniqueFd makePrivateFolder(std::string& name, int parent = -1);

private:
    RunFiles(UniqueFd folder, UniqueFd lock, std::string run);

    UniqueFd m_folder;
    UniqueFd m_lock;
    std::string m_run; // ".trel-<uid>-<pid>-<tag>"
    std::atomic<unsigned> m_next {0};
};

// True for a name of any run's temporary or lock file (whatever user or process made it).
bool isRunFileName(std::string_view name);

// Removes, in the open folder `folder` (and with `wholeTree` in every folder below it, never
// through a link), the temporaries of this user's runs whose lock in `folder` is free, then their
// lock files. Temporaries of live runs, of other users, and of runs whose lock lies elsewhere are
// left alone. Returns how many temporaries were removed; what cannot be removed stays.
size_t removeDeadRunFiles(int folder, bool wholeTree);
// The same for the folder at `path` (followed when it is a link); a missing folder removes
// nothing.
size_t removeDeadRunFiles(const std::string& path, bool wholeTree);

// Removes the file or the whole folder `name` below `folder`, never following a link.
bool removeTreeBeneath(int folder, const std::string& name);
// Removes the folder `name` below `folder` when it is empty.
bool removeEmptyFolderBeneath(int folder, const std::string& name);

} // namespace trel::platform
