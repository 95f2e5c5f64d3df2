// Whole-file storage of enciphered texts under root + "/var/config/cfg".
//
// The item name begins with "/" and is appended as it is. A write goes to a
// temporary file in the same folder, reaches the disk, and is then renamed
// over the old file, so a reader (or the next start after a power loss) sees
// the old or the new content whole, never a torn file. A new file gets
// permission bits 0644; an existing one keeps its own.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

#include "components/zkccrypto/zkccrypto.hpp"

namespace zkcstorage {

// The stored file does not exist.
class NotFound : public std::system_error {
  public:
    explicit NotFound(const std::string& path)
        : std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "open " + path) {}
};

// The full path of a stored item.
std::string FilePath(const std::string& name);

// Raises the file system's failure (std::system_error) or the cipher's.
void WriteFileEncrypted(const std::string& name, const std::string& text,
                        const zkccrypto::Crypto& crypto);

// Raises NotFound for a missing file, std::system_error for other file
// failures, and the cipher's failure for content that does not decipher.
std::string ReadFileEncrypted(const std::string& name, const zkccrypto::Crypto& crypto);

}  // namespace zkcstorage
