// The report of a DOS check program: one line per check, "ok NAME" or
// "FAIL NAME DETAIL", on standard output.
#pragma once

#include <string_view>

#include "host/host.h"
#include "text.h"

class checks {
public:
    explicit checks(host::console& to) : to_(to) {}

    void expect(bool held, std::string_view name, std::string_view detail = "") {
        if (held) {
            to_.progress((line() << "ok " << name).view());
        } else {
            to_.progress((line() << "FAIL " << name << " " << detail).view());
            failed_ = true;
        }
    }

    [[nodiscard]] bool failed() const {
        return failed_;
    }

private:
    host::console& to_;
    bool failed_ = false;
};
