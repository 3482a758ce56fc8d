// Collects what the scanner prints, in memory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

class capture {
public:
    // data_ and size_ are declared before file_, so their defaults are set before open_memstream
    // is handed their addresses and later fills them in.
    capture() : file_(open_memstream(&data_, &size_)) {}
    ~capture() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        std::free(data_);  // NOLINT(cppcoreguidelines-no-malloc): open_memstream's buffer
    }
    // Copies are refused: two would close one stream and free one buffer twice.
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;

    std::FILE* file() const {
        return file_;
    }
    std::string text() {
        // The flush brings data_ and size_ up to all that was written so far; without it, buffered
        // output would be missing from the text.
        std::fflush(file_);
        return {data_, size_};
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// Stops the fuzzer with a message when an expectation fails.
#define FUZZ_CHECK(condition, what)                                        \
    do {                                                                   \
        if (!(condition)) {                                                \
            std::fprintf(stderr, "mismatch: %s (%s)\n", what, #condition); \
            std::abort();                                                  \
        }                                                                  \
    } while (false)
