#include "app/run_directory.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(CutAtLastSeparator, KeepsTheFolderWithoutItsSeparator) {
    struct Case {
        std::u16string path, folder;
    } cases[] = {
        {u"C:\\UpdateSwitch.exe", u"C:"},  // drive root: the bare drive
        {u"\\\\server\\share\\UpdateSwitch.exe", u"\\\\server\\share"},  // UNC share
        {u"C:\\Tools\\Phone\\UpdateSwitch.exe", u"C:\\Tools\\Phone"},
        {u"UpdateSwitch.exe", u""},  // no separator
        {u"", u""},
        {u"C:\\Tools\\", u"C:\\Tools"},
        // 乗 is 81 5C in code page 936: its second byte has the value of a
        // backslash, but its UTF-16 unit U+4E57 is no separator.
        {u"D:\\\u4E57\\UpdateSwitch.exe", u"D:\\\u4E57"},
        {u"D:\\\u4E57.exe", u"D:"},
        {u"D:\\\u8BBE\u5907\\\U0001F4F1\\a.exe", u"D:\\\u8BBE\u5907\\\U0001F4F1"},
    };
    for (const Case& c : cases) EXPECT_EQ(CutAtLastSeparator(c.path), c.folder);
}

}  // namespace
}  // namespace app
