#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

// Whether `text` is `head`, then the C library's description of an error, then `tail`.
// The head names the step and the errno number ("send: error #107: "): that is what the
// program puts together, and what tells one failure from another. The description's
// wording belongs to the C library and its locale, so only its presence is checked: at
// least one character, and no line end in it.
inline testing::AssertionResult IsErrnoText(std::string_view text, std::string_view head,
                                            std::string_view tail = {})
{
    const auto failure = [&](const char *why) {
        return testing::AssertionFailure() << '"' << text << "\" " << why << " (wanted \"" << head
                                           << "<description>" << tail << "\")";
    };
    if (text.size() <= head.size() + tail.size())
        return failure("is too short to hold a description");
    if (text.substr(0, head.size()) != head)
        return failure("does not start as wanted");
    if (text.substr(text.size() - tail.size()) != tail)
        return failure("does not end as wanted");
    const std::string_view description = text.substr(head.size(), text.size() - head.size() - tail.size());
    if (description.find_first_of("\r\n") != std::string_view::npos)
        return failure("has a line end in its description");
    return testing::AssertionSuccess();
}
