#pragma once
// Writes each carried tool file that RunDirectory lacks. A file that is there
// (any entry of that name, a directory too) is never touched.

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

// For each file of `files` in order: written into `runDirectory` when no entry
// of its name is there. Failures are silent and do not stop the later files.
void DeployTools(const std::wstring& runDirectory, const ToolFileList& files);

}  // namespace tools
