// Arbitrary bytes through the package tree reader. A tree that was read must survive a write and a read
// unchanged, and the getters the updater uses must stay within it.
#include "firmware/DataTree.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

void Walk(const DataTree* node, std::string& out) {
    for (const DataTree* c = node->getFirstChild(); c != nullptr; c = c->getNext()) {
        out += c->getName();
        out += c->hasChildren() ? "{" : "=";
        if (c->hasChildren()) {
            Walk(c, out);
            out += "}";
        } else if (c->getDataPtr() != nullptr) {
            out.append(reinterpret_cast<const char*>(c->getDataPtr()), c->getDataLength());
            if (c->getDataPtr()[c->getDataLength()] != 0) __builtin_trap();
        }
        out += ";";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DataTree tree;
    if (!tree.deserialize(data, size)) return 0;
    long long count = 0;
    unsigned long long length = 0;
    std::string text;
    tree.get("files::num", &count);
    tree.get("files::0::length", &length);
    tree.get("version", &text);

    std::vector<char> bytes;
    VectorWriter writer(bytes);
    if (!tree.serialize(writer)) __builtin_trap();  // the reader never nests deeper than the writer can
    DataTree back;
    if (!back.deserialize(bytes.data(), bytes.size()) && !bytes.empty()) __builtin_trap();
    std::string a, b;
    Walk(&tree, a);
    Walk(&back, b);
    if (a != b) __builtin_trap();
    return 0;
}
