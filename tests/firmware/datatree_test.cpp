// The package tree: its reader against hand-written serial texts, its writer against the reader, typed
// access, structure operations and files.
#include "firmware/DataTree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string Data(DataTree& tree, const char* path) {
    std::string text;
    return tree.get(path, &text) ? text : "<none>";
}

// The tree as "name=data" and "name{...}" lines, built by walking it: independent of the writer.
std::string Shape(const DataTree* node) {
    std::string out;
    // Children come in sibling order. A node with children prints as name{...}. A leaf prints as
    // name=data, taken by pointer and length so NUL bytes survive. A node with neither prints as
    // the bare name, as in "a;".
    for (const DataTree* c = node->getFirstChild(); c != nullptr; c = c->getNext()) {
        out += c->getName();
        if (c->hasChildren()) {
            out += "{" + Shape(c) + "}";
        } else if (c->getDataPtr() != nullptr) {
            out += "=" + std::string(reinterpret_cast<const char*>(c->getDataPtr()), c->getDataLength());
        }
        out += ";";
    }
    return out;
}

std::string Nested(int levels, bool withSize) {
    std::string text;
    // Wraps the leaf in levels minus one plain parents: Nested(3, true) gives <n><n><n
    // size=1>x</n></n></n>, three levels in all.
    for (int i = 0; i < levels - 1; ++i) text += "<n>";
    text += withSize ? "<n size=1>x</n>" : "<n>x</n>";
    for (int i = 0; i < levels - 1; ++i) text += "</n>";
    return text;
}

}  // namespace

TEST(DataTreeReader, SerialTexts) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string input;
        bool ok;
        std::string shape;    // what the tree holds afterwards
        std::string printed;  // what the reader printed
    } cases[] = {
        {"nested leaf", "<a><b size=1>x</b></a>", true, "a{b=x;};", ""},
        {"payload with < > and NUL", "<p size=7>a<\0>b</c</p>"s, true, "p=a<\0>b</c;"s, ""},
        {"leaf without size keeps its whitespace", "<a>  x y \n</a>", true, "a=  x y \n;", ""},
        {"indentation and text between tags are ignored",
         "junk<f>\n  <n size=1>2</n>\n  <m size=0></m>\n</f>tail", true, "f{n=2;m=;};", ""},
        {"siblings keep their order", "<a size=1>1</a><b size=1>2</b><a size=1>3</a>", true, "a=1;b=2;a=3;",
         ""},
        {"closing tag of another name", "<a><b size=1>x</a>", false, "a;",
         "DataTree deserialize: Closing tag mismatch.\n"},
        {"opening tag alone", "<a>", false, "", "Opening/closing tag mismatch.\n"},
        {"unclosed parent", "<a><b size=1>x</b>", false, "a{b=x;};", "Opening/closing tag mismatch.\n"},
        {"closing tag at the top", "</a>", false, "", "DataTree deserialize: Closing tag mismatch.\n"},
        {"no tag at all", "just text", true, "", ""},
        {"size reaching the end leaves no closing tag", "<a size=4>x</a", false, "",
         "Opening/closing tag mismatch.\n"},
        {"size beyond the end", "<a size=99999>x</a>", false, "", ""},
        {"size of 20 digits", "<a size=18446744073709551616>x</a>", false, "", ""},
        {"negative size is no size", "<a size=-1>x</a>", true, "", "Error: missing '>'\n"},
        {"tag cut by the end", "<a size=1>x</a><b", true, "a=x;", ""},
        {"255 levels", Nested(255, true), true, "", ""},
        {"256 levels", Nested(256, true), false, "", ""},
    };
    // Each case starts from a fresh tree. On failure the tree keeps what was read before the
    // error, which the shape column checks. Messages go to standard output and are captured here.
    for (const Case& c : cases) {
        DataTree tree;
        CaptureStdout();
        bool ok = tree.deserialize(c.input.data(), c.input.size());
        std::string printed = GetCapturedStdout();
        EXPECT_EQ(ok, c.ok) << c.name;
        // The nesting cases are checked only for their result, since their shapes would run to
        // hundreds of characters.
        if (c.name != std::string("255 levels") && c.name != std::string("256 levels")) {
            EXPECT_EQ(Shape(&tree), c.shape) << c.name;
        }
        EXPECT_EQ(printed, c.printed) << c.name;
    }
    DataTree tree;
    // An empty buffer and a null pointer with a nonzero length are both refused.
    EXPECT_FALSE(tree.deserialize("", 0));
    EXPECT_FALSE(tree.deserialize(nullptr, 5));
}

TEST(DataTreeReader, DeepestNestingHoldsItsLeaf) {
    DataTree tree;
    std::string text = Nested(255, false);
    ASSERT_TRUE(tree.deserialize(text.data(), text.size()));
    std::string path;
    // Every level adds one n, and the path keeps its trailing separator.
    for (int i = 0; i < 255; ++i) path += "n::";
    EXPECT_EQ(Data(tree, path.c_str()), "x");
}

TEST(DataTreeWriter, ExactTextAndRoundTrip) {
    const std::string payload("a<\0>b", 5);
    DataTree tree;
    tree.set("files::num", 2);
    tree.set("files::0::data", payload);
    tree.set("empty", "");
    std::vector<char> out;
    VectorWriter writer(out);
    ASSERT_TRUE(tree.serialize(writer));
    // Each level indents by two spaces. Leaves carry an exact size attribute and parents carry
    // none, so the five-byte payload with <, NUL and > is written raw. The number 2 is stored as
    // the text "2".
    EXPECT_EQ(std::string(out.begin(), out.end()),
              "<files>\n  <num size=1>2</num>\n  <0>\n    <data size=5>" + payload +
                  "</data>\n  </0>\n</files>\n<empty size=0></empty>\n");
    DataTree back;
    ASSERT_TRUE(back.deserialize(out.data(), out.size()));
    EXPECT_EQ(Shape(&back), Shape(&tree));
}

TEST(DataTreeWriter, StopsBeyondTheDeepestLevel) {
    for (int levels : {255, 256}) {
        DataTree tree;
        std::string path;
        for (int i = 0; i < levels; ++i) path += "n::";
        tree.set(path, "x");
        std::vector<char> out;
        VectorWriter writer(out);
        // Writing succeeds for 255 levels and fails for 256, the same limit the reader keeps in
        // SerialTexts.
        EXPECT_EQ(tree.serialize(writer), levels <= 255) << levels;
    }
}

TEST(DataTreeAccess, SetAndGet) {
    DataTree tree;
    int n = 7;
    // A getter creates nothing; the setter creates the whole path.
    EXPECT_FALSE(tree.get("files::num", &n));
    EXPECT_EQ(tree.getFirstChild(), nullptr);
    ASSERT_TRUE(tree.set("files::num", 3));
    EXPECT_EQ(Shape(&tree), "files{num=3;};");

    // Giving a node with data a child removes the data.
    tree.set("a", "text");
    tree.set("a::b", 1);
    EXPECT_EQ(Shape(tree.get("a")), "b=1;");
    EXPECT_EQ(tree.get("a")->getDataPtr(), nullptr);
    // And giving it data removes the children.
    tree.set("a", "again");
    EXPECT_EQ(Data(tree, "a"), "again");
    EXPECT_FALSE(tree.get("a")->hasChildren());

    struct Stored {
        const char* path;
        std::string text;
    };
    // Numbers are stored as text: floating values with six decimals, bool as 1, and large 64-bit
    // values in full.
    tree.set("f", 2.5f);
    tree.set("d", -0.125);
    tree.set("b", true);
    tree.set("u", 4000000000u);
    tree.set("ll", -9000000000000000000ll);
    tree.set("ull", 18446744073709551615ull);
    for (const Stored& s :
         {Stored{"f", "2.500000"}, Stored{"d", "-0.125000"}, Stored{"b", "1"}, Stored{"u", "4000000000"},
          Stored{"ll", "-9000000000000000000"}, Stored{"ull", "18446744073709551615"}}) {
        EXPECT_EQ(Data(tree, s.path), s.text) << s.path;
    }
    // getDefault gives the fallback only for a missing path; an existing number wins.
    EXPECT_EQ(tree.getDefault<int>("missing", 42), 42);
    EXPECT_EQ(tree.getDefault<int>("files::num", 42), 3);
    // Leading separators are skipped.
    EXPECT_EQ(Data(tree, "::files::num"), "3");
}

TEST(DataTreeAccess, CheckedNumbers) {
    struct Case {
        const char* text;
        bool asInt, asUnsigned, asLongLong, asUnsignedLongLong, asDouble;
    } cases[] = {
        {"12", true, true, true, true, true},
        {"  12abc", true, true, true, true, true},
        {"-1", true, false, true, false, true},
        {"4294967296", false, false, true, true, true},
        {"99999999999999999999", false, false, false, false, true},
        {"abc", false, false, false, false, false},
        {"inf", false, false, false, false, false},
        {"nan", false, false, false, false, false},
        {"", false, false, false, false, false},
    };
    // Parsing skips leading whitespace and stops at trailing text, as "  12abc" shows, then checks
    // each type's range. "-1" fails the unsigned types, 4294967296 fits only the 64-bit ones, and
    // twenty nines fit only double. inf, nan and empty text fail for every type.
    for (const Case& c : cases) {
        DataTree tree;
        tree.set("v", c.text);
        int i;
        unsigned u;
        long long ll;
        unsigned long long ull;
        double d;
        EXPECT_EQ(tree.get("v", &i), c.asInt) << c.text;
        EXPECT_EQ(tree.get("v", &u), c.asUnsigned) << c.text;
        EXPECT_EQ(tree.get("v", &ll), c.asLongLong) << c.text;
        EXPECT_EQ(tree.get("v", &ull), c.asUnsignedLongLong) << c.text;
        EXPECT_EQ(tree.get("v", &d), c.asDouble) << c.text;
    }
    DataTree tree;
    tree.set("parent::child", 1);
    int i;
    EXPECT_FALSE(tree.get("parent", &i));  // a node without data
    // A null output pointer is refused even though the node holds data.
    EXPECT_FALSE(tree.get("parent::child", static_cast<int*>(nullptr)));
}

TEST(DataTreeStructure, CopySwapOwnDisown) {
    DataTree tree;
    tree.set("a::x", "1");
    tree.set("a::y::z", "2");
    // Copying a node into its own descendant ends: the copy is of the source as it was when copying
    // began (the target node, just created, is still empty).
    tree.set("a::y::copy", *tree.get("a"));
    EXPECT_EQ(Shape(&tree), "a{x=1;y{z=2;copy{x=1;y{z=2;copy;};};};};");

    DataTree other;
    other.set("k", "v");
    // swap exchanges a's children with those of other's root, so other now holds a's former
    // contents at its top level.
    tree.get("a")->swap(other);
    EXPECT_EQ(Shape(&tree), "a{k=v;};");
    EXPECT_EQ(Shape(&other), "x=1;y{z=2;copy{x=1;y{z=2;copy;};};};");

    DataTree leaf;
    leaf.ownData(std::vector<unsigned char>{'a', 'b', 'c'});
    EXPECT_EQ(leaf.getDataLength(), 3u);
    // ownData keeps a zero byte after the three data bytes, so the pointer reads as a C string
    // while the length stays 3.
    EXPECT_EQ(leaf.getDataPtr()[3], 0);  // readable as a text
    size_t length = 0;
    // disownData hands back the buffer and its length and leaves the node without data.
    std::vector<unsigned char> taken = leaf.disownData(length);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(taken.begin(), taken.begin() + 3), "abc");
    EXPECT_EQ(leaf.getDataPtr(), nullptr);
}

TEST(DataTreeStructure, ManySiblingsReleaseWithoutDeepRecursion) {
    std::string text;
    // These 300000 siblings form one flat list. A release that recursed along the sibling chain
    // would need one stack frame per node when the tree goes out of scope.
    for (int i = 0; i < 300000; ++i) text += "<s size=1>x</s>";
    DataTree tree;
    ASSERT_TRUE(tree.deserialize(text.data(), text.size()));
    int count = 0;
    for (const DataTree* c = tree.getFirstChild(); c != nullptr; c = c->getNext()) ++count;
    EXPECT_EQ(count, 300000);
}

TEST(DataTreeFiles, SaveLoadAndPrint) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("yoxa-datatree-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "package.dt").string();
    DataTree tree;
    tree.set("files::num", 1);
    tree.set("files::0::data", std::string("\x01\x02\x7f", 3));
    tree.set("version", "1.5.0");
    ASSERT_TRUE(tree.saveToFile(path));
    // Written through a temporary name: only the file itself is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()),
              1);
    DataTree back;
    ASSERT_TRUE(back.loadFromFile(path));
    EXPECT_EQ(Shape(&back), Shape(&tree));
    DataTree none;
    // Loading a file that does not exist returns false.
    EXPECT_FALSE(none.loadFromFile((dir / "missing").string()));

    CaptureStdout();
    // The root prints as <>, and children indent by two spaces. Text leaves show after a colon,
    // and the binary payload shows as its byte count.
    printDataTree(&back, 10, 0);
    EXPECT_EQ(GetCapturedStdout(),
              "<>\n  <files>\n    <num>: 1\n    <0>\n      <data>: [ 3 bytes ]\n  <version>: 1.5.0\n");
    // Removes the directory so a later run starts empty.
    std::filesystem::remove_all(dir);
}
