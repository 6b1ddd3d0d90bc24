#include "win/file_choice.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> names_of(const std::string& buffer) {
    return open_dialog_names(buffer.data(), buffer.size());
}

TEST(OpenDialogNames, ReadsOnePathOrADirectoryWithNames) {
    using V = std::vector<std::string>;
    struct Case {
        std::string buffer;
        V names;
    };
    const Case cases[] = {
        {std::string("C:\\music\\a.mid\0\0", 16), V{"C:\\music\\a.mid"}},
        {std::string("C:\\music\0a.mid\0b.mid\0\0", 23), V{"C:\\music\\a.mid", "C:\\music\\b.mid"}},
        {std::string("C:\\\0x.mid\0y.mid\0z.mid\0\0", 24), V{"C:\\x.mid", "C:\\y.mid", "C:\\z.mid"}},
        {std::string("\0\0", 2), V{}},  // cancelled: the buffer stays zeroed
        // A buffer that ends inside a name: the names read so far, never past the end.
        {std::string("C:\\music\0a.mid\0b.m", 18), V{"C:\\music\\a.mid"}},
        {std::string("C:\\mus", 6), V{}},
    };
    for (const Case& c : cases) EXPECT_EQ(names_of(c.buffer), c.names) << c.buffer.size();
}

}  // namespace
