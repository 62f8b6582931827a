#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

// A test name made of a case's description: its words run together, each begun with a
// capital ("blanks around = go" gives "BlanksAroundGo"), as a test name may hold letters
// and digits only; an apostrophe ends no word ("the section's line" gives
// "TheSectionsLine"). A name that is already one word stays as it is.
inline std::string TestNameOf(std::string_view description)
{
    std::string name;
    bool wordStart = true;
    for (char c : description) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (c == '\'')
            continue;
        if (!std::isalnum(b)) {
            wordStart = true;
            continue;
        }
        name += wordStart ? char(std::toupper(b)) : c;
        wordStart = false;
    }
    return name;
}

// The name generator for a table of cases with a `name` field, as the last argument of
// INSTANTIATE_TEST_SUITE_P, so that ctest and failures name the row rather than its bytes.
struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case> &info) const
    {
        return TestNameOf(info.param.name);
    }
};
