// The files of a board directory. Everything the emulator keeps in a file
// goes through here: whole files are replaced atomically, files that are
// mapped are checked for their size when they are mapped, and text records
// ("key value" lines) are read with checks.
#ifndef QZSIM_PERSIST_H
#define QZSIM_PERSIST_H

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>

namespace qzsim {

// Replaces the file with `bytes`: a temporary file beside it, written in
// full, flushed to disk and renamed over it. On failure the old file is
// intact and *error says why.
bool replace_file(const std::string& path, const std::string& bytes, mode_t mode, std::string* error);

// Writes `bytes` at the start of the file, making it if need be, without
// truncating: maps of the file in other processes stay valid. The file
// ends up exactly `size` bytes long when it was shorter.
bool write_in_place(const std::string& path, const void* bytes, size_t size, std::string* error);

// Empties the file in place (making it if need be): descriptors open on it
// in other processes write on into the emptied file.
bool empty_file(const std::string& path, std::string* error);

// The whole file; refused when it holds more than `max` bytes.
bool read_file(const std::string& path, size_t max, std::string* out, std::string* error);

// A shared map of a file the board keeps (register windows, the state
// region, register chips). The file must hold at least `size` bytes.
struct FileMap {
    void* base = nullptr;
    size_t length = 0;
};
bool map_file(const std::string& path, size_t size, FileMap* out, std::string* error);
void unmap_file(FileMap* map);
// A map of a board file as a program asks for it (address, protection,
// flags; at file offset 0), or MAP_FAILED with *err set: EIO when the file
// holds fewer than `length` bytes (a board file cut short), as a map past
// the end of a file faults on access.
void* map_program_file(const std::string& path, void* addr, size_t length, int prot, int flags, int* err);

size_t page_size();
size_t round_to_pages(size_t bytes);

// A record of "key value" lines, one key a line, the value the rest of it.
using Record = std::map<std::string, std::string>;
std::string record_text(const Record& record);
// Checked: every line holds a key, a blank and a value without control
// characters; false with the line that is not.
bool parse_record(const std::string& text, Record* out, std::string* error);

}  // namespace qzsim

#endif
