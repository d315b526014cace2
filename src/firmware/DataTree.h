// DataTree: a small tagged tree of named nodes, each holding either bytes or child nodes, with a
// text-like serial form in which every leaf announces its length, so that binary payloads (firmware
// images) are embedded unchanged. Firmware packages are DataTree files.
//
// A tree has no lock: one thread at a time uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A non-owning view of a NUL-terminated text, used for path arguments.
class StrArg {
public:
    StrArg(const char* text) : text_(text) {}
    StrArg(const std::string& text) : text_(text.c_str()) {}
    const char* c_str() const { return text_; }

private:
    const char* text_;
};

// An owned path builder: Str() + "files::" + i + "::data".
class Str {
public:
    Str& operator+(const char* text) {
        text_ += text;
        return *this;
    }
    Str& operator+(int value) {
        text_ += std::to_string(value);
        return *this;
    }
    operator StrArg() const { return StrArg(text_.c_str()); }
    const char* c_str() const { return text_.c_str(); }

private:
    std::string text_;
};

// The output sink of serialization: appends to a byte vector it refers to.
class VectorWriter {
public:
    explicit VectorWriter(std::vector<char>& out) : out_(out) {}
    void write(char c) { out_.push_back(c); }
    void write(char c, size_t count) { out_.insert(out_.end(), count, c); }
    void write(const char* text);
    void write(const void* bytes, size_t length);

private:
    std::vector<char>& out_;
};

class DataTree {
public:
    // The root and at most this many nested levels below it.
    static constexpr int kMaxDepth = 255;

    DataTree() = default;
    explicit DataTree(std::string name) : name_(std::move(name)) {}
    ~DataTree();
    DataTree(const DataTree&) = delete;
    DataTree& operator=(const DataTree&) = delete;

    void clear();
    void deleteData();
    void deleteChildren();

    const std::string& getName() const { return name_; }
    // The data, followed by one 0 byte so that it reads as a text; null when the node has none.
    unsigned char* getDataPtr() { return hasData_ ? data_.data() : nullptr; }
    const unsigned char* getDataPtr() const { return hasData_ ? data_.data() : nullptr; }
    uint64_t getDataLength() const { return hasData_ ? data_.size() - 1 : 0; }
    DataTree* getNext() const { return next_.get(); }
    DataTree* getFirstChild() const { return firstChild_.get(); }
    bool hasChildren() const { return firstChild_ != nullptr; }

    void setBinaryData(const void* bytes, size_t length);
    // Takes the bytes over (without copying when the vector has room for the closing 0).
    void ownData(std::vector<unsigned char>&& bytes);
    // Hands the data to the caller (with its closing 0, which length does not count); the node keeps none.
    std::vector<unsigned char> disownData(size_t& length);
    // Exchanges data and children with the other node; names and siblings stay.
    void swap(DataTree& other);
    // Replaces data and children by a deep copy of the source's (not its name).
    void copy(const DataTree& source);

    // The node at the path ("a::b::c") below this one; creates the missing nodes when create is set.
    DataTree* findOrCreateNode(const char* path, bool create);

    // Typed setters: find or create the node at the path and give it the value as data.
    bool set(StrArg path, const DataTree& value);
    bool set(StrArg path, const void* bytes, size_t length);
    bool set(StrArg path, const char* text);
    bool set(StrArg path, const std::string& text);
    bool set(StrArg path, bool value);
    bool set(StrArg path, int value);
    bool set(StrArg path, unsigned int value);
    bool set(StrArg path, long value);
    bool set(StrArg path, long long value);
    bool set(StrArg path, unsigned long value);
    bool set(StrArg path, unsigned long long value);
    bool set(StrArg path, float value);
    bool set(StrArg path, double value);

    // Getters create nothing. Numbers must fill the whole range of the type they are read into: a sign
    // on an unsigned type and a value out of range are refused.
    DataTree* get(StrArg path);
    bool get(StrArg path, unsigned char** data, unsigned long* length);
    bool get(StrArg path, std::string* text);
    bool get(StrArg path, bool* value);
    bool get(StrArg path, int* value);
    bool get(StrArg path, unsigned int* value);
    bool get(StrArg path, long* value);
    bool get(StrArg path, long long* value);
    bool get(StrArg path, unsigned long* value);
    bool get(StrArg path, unsigned long long* value);
    bool get(StrArg path, float* value);
    bool get(StrArg path, double* value);

    template <typename T>
    T getDefault(StrArg path, const T& fallback) {
        T value{};
        return get(path, &value) ? value : fallback;
    }

    // Appends the serial form of the children; false when the tree nests deeper than kMaxDepth (what
    // was written so far stays).
    bool serialize(VectorWriter& out) const;
    // Clears the tree and rebuilds it from its serial form.
    bool deserialize(const void* bytes, size_t length);

    // Writes through a temporary file and a rename; false when serialization or writing failed.
    bool saveToFile(StrArg path) const;
    bool loadFromFile(StrArg path);

private:
    DataTree* appendChild(std::string name);
    template <typename T>
    bool setNumber(StrArg path, const char* format, T value);
    template <typename T>
    bool getInteger(StrArg path, T* value);

    std::string name_;
    std::vector<unsigned char> data_;
    bool hasData_ = false;
    std::unique_ptr<DataTree> next_;
    std::unique_ptr<DataTree> firstChild_;
    // The last child, so that appending a sibling does not walk the list.
    DataTree* lastChild_ = nullptr;
};

// Whole-file helpers. write_file goes through a temporary name and a rename.
bool read_file(const char* path, std::vector<char>& bytes);
bool write_file(const char* path, const void* bytes, size_t length);

// A debugging dump to standard output: names, and texts or byte counts of the data.
void printDataTree(const DataTree* node, int depth, int indent);
