// Shared objects that the agent loads on demand (modules), and the checks
// that keep anyone but root from choosing what runs inside it.
//
// A module is opened once, without following links, from a folder chain that
// only root (or the agent's own user) can change; the open file itself is
// what gets loaded, so nothing can be swapped between the check and the load.
// Each module carries a tag (an ELF note, see zkcmodule_tag.hpp), read from
// the open file before it is loaded; a module whose tag is not the agent's
// own (one installed by an upgrade under a running agent) is refused before
// any of its code, its constructors included, has run.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace zkcmodule {

// Why a module was not loaded; the text names the file and the reason.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The tag of the ELF file open at `fd` (of either class and byte order),
// or "" when it carries none. Throws Refused, naming `path`, for a file that
// is no whole ELF file.
std::string TagOf(int fd, const std::string& path);

// Where an installed agent keeps its modules: ../lib/quorvan/modules beside
// the folder of the running program, as an absolute path without "..".
// Throws Refused when the program's own path is unknown.
std::string InstalledPath(std::string_view fileName);

// Opens `path` (absolute) for reading after checking, component by component
// without following symbolic links, that every folder on the way belongs to
// root or to this process's user and can be written by no one else (a folder
// with the sticky bit excepted, such as /tmp: there no one else can replace
// what root put); that the module's own folder is writable by no one else at
// all; and that the file is a regular file of root or this user, writable by
// no one else. The file is opened without blocking, so that a FIFO or a
// device at the path is refused at once. Returns the open descriptor
// (close-on-exec); throws Refused.
int OpenChecked(const std::string& path);

// Who but root or this process's user could change what `path` names when
// a program or file is found by it: symbolic links are followed, every folder
// passed on the way is checked as OpenChecked checks folders, the folder that
// holds each link and the file itself is writable by no one else at all, and
// the file is a regular file of root or this user that no one else may write.
// With `folder`, `path` names a folder whose entries matter (one a program is
// looked up in): that folder itself is writable by no one else. Empty when
// no one else can; otherwise the place and why. It only looks: what it says
// holds while no one trusted changes the files.
std::string Exposure(const std::string& path, bool folder = false);

// Loads the module at `path` once OpenChecked accepts it and its tag equals
// `tag`, and returns the address of `symbol`. The descriptor checked is the
// file loaded. A module, once loaded, stays loaded (with one descriptor) for
// the life of the process; loading the same file again reuses it. Throws
// Refused.
void* Load(const std::string& path, std::string_view tag, const char* symbol);

}  // namespace zkcmodule
