// describe() on Windows: the program's own words; for a code of Windows
// (origin::windows), the system's own message for it, in the user's
// language; for an errno value of the C runtime, the runtime's words.

#include <windows.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "host/error.h"

namespace host {

namespace {

// Room for a message in UTF-16 units: each unit takes at most three bytes
// of UTF-8, so any message that fits here fits `words` whole.
constexpr std::size_t message_units = (config::reason_bytes - 1) / 3;

// The system's message for `code`, in the language the user reads (0: the
// system's own order of languages), as one line like the program's other
// reasons: its line breaks made spaces, and neither the line end nor the
// full stop it ends with (in the scripts that end a sentence with U+3002
// too). Empty where the system has no message for the code.
std::wstring_view message_of(unsigned long code, std::array<wchar_t, message_units>& room) {
    const DWORD got =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, room.data(), static_cast<DWORD>(room.size()), nullptr);
    std::size_t end = 0;
    for (std::size_t i = 0; i < got && i < room.size(); ++i) {
        const wchar_t c = room[i];
        const bool breaks = c == L'\r' || c == L'\n' || c == L'\t';
        if (breaks && (end == 0 || room[end - 1] == L' ')) {
            continue;
        }
        room[end++] = breaks ? L' ' : c;
    }
    while (end > 0 && room[end - 1] == L' ') {
        --end;
    }
    if (end > 0 && (room[end - 1] == L'.' || room[end - 1] == L'\u3002')) {
        --end;
    }
    return {room.data(), end};
}

words windows_words(unsigned long code) {
    std::array<wchar_t, message_units> room{};
    const std::wstring_view message = message_of(code, room);
    words w;
    const int bytes =
        message.empty()
            ? 0
            : WideCharToMultiByte(CP_UTF8, 0, message.data(), static_cast<int>(message.size()), w.text.data(),
                                  static_cast<int>(w.text.size() - 1), nullptr, nullptr);
    if (bytes > 0) {
        w.text[static_cast<std::size_t>(bytes)] = '\0';
        return w;
    }
    // No message for it, in any language: the code itself, which the
    // system's documentation lists.
    constexpr std::string_view lead = "Windows error ";
    w = words_of(lead);
    char* const start = w.text.data() + lead.size();
    *std::to_chars(start, w.text.data() + w.text.size() - 1, code).ptr = '\0';
    return w;
}

}  // namespace

words describe(error e) {
    if (const char* own = own_words(e)) {
        return words_of(own);
    }
    if (origin_of(e) == origin::windows) {
        return windows_words(static_cast<unsigned long>(code_of(e)));
    }
    // Only the main thread describes errors, so strerror's shared buffer is
    // safe.
    return words_of(std::strerror(code_of(e)));  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace host
