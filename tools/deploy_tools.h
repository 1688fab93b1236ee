#pragma once
// Writes each carried tool file that RunDirectory lacks. An entry that is there (any entry of
// that name, a directory too) is never touched, except an empty file: that is what an interrupted
// write leaves, and it is written again. A tool file is written under a temporary name and then
// renamed, so a file at a tool's name is always whole.

#include <cstdint>
#include <span>
#include <string>

#include "tools/tool_files.h"

namespace tools {

// True when a directory search finds an entry for `path`.
bool FileExists(const std::wstring& path);

// Creates or truncates `path` and writes `content` with one write request.
// True only when all of it succeeded. A file that could not be written whole
// is removed again, so that a broken tool never passes for a present one.
bool WriteBytesToFile(const std::wstring& path, std::span<const std::uint8_t> content);

// Writes `content` to `path` + ".<process id>.part" and renames that to `path`, which must not
// exist or be an empty file. True when the file is in place; on failure nothing is left behind.
bool PlaceToolFile(const std::wstring& path, std::span<const std::uint8_t> content);

// For each file of `files` in order: placed into `runDirectory` when no entry of its name is
// there, or only an empty file; temporary files that an interrupted start left for it are removed
// first. Failures are silent and do not stop the later files.
void DeployTools(const std::wstring& runDirectory, const ToolFileList& files);

}  // namespace tools
