// Numbers as they lie in messages, files and device packets: 16- and 32-bit
// fields in big-endian (network) order and in little-endian order, read from
// and written into byte buffers, and a reader that takes fields one after
// another from a received span and refuses to read past its end.
//
// get_* and put_* read and write at a place the caller has already checked.
// Where the bytes themselves say how far to read (a count, a length, an
// offset from the peer), a WireReader keeps that check in one place: a read
// that would run off the end returns 0 (or no bytes), reads nothing more
// after it, and overrun() tells the parser the message was cut short.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint16_t get_be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t get_be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint16_t get_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[1] << 8 | p[0]);
}
inline uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[1]) << 8 | p[0];
}

inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The same fields appended to a growing byte string (std::string or
// std::vector<uint8_t>), for messages built piece by piece.
template <class Bytes>
void append_be16(Bytes& out, uint16_t v) {
    uint8_t b[2];
    put_be16(b, v);
    out.insert(out.end(), b, b + 2);
}
template <class Bytes>
void append_be32(Bytes& out, uint32_t v) {
    uint8_t b[4];
    put_be32(b, v);
    out.insert(out.end(), b, b + 4);
}
template <class Bytes>
void append_le16(Bytes& out, uint16_t v) {
    uint8_t b[2];
    put_le16(b, v);
    out.insert(out.end(), b, b + 2);
}

// Reads fields in order from the length bytes at data, starting at offset
// at.  A read that does not fit in what is left marks the reader overrun:
// it and every read after it return 0 (bytes() and skip() nullptr and
// false), and the position stays where the refused read would have begun.
class WireReader {
  public:
    WireReader(const uint8_t* data, size_t length, size_t at = 0)
        : data_(data), length_(length), at_(at <= length ? at : length), overrun_(at > length) {}

    uint8_t u8() {
        const uint8_t* p = take(1);
        return p ? p[0] : 0;
    }
    uint16_t be16() { return field(2, get_be16); }
    uint32_t be32() { return field(4, get_be32); }
    uint16_t le16() { return field(2, get_le16); }
    uint32_t le32() { return field(4, get_le32); }
    // The next n bytes where they lie, or nullptr when fewer are left.
    const uint8_t* bytes(size_t n) { return take(n); }
    bool skip(size_t n) { return take(n) != nullptr; }

    size_t at() const { return at_; }  // the offset of the next read
    size_t left() const { return length_ - at_; }
    bool overrun() const { return overrun_; }

  private:
    template <class T>
    T field(size_t width, T (*get)(const uint8_t*)) {
        const uint8_t* p = take(width);
        return p ? get(p) : 0;
    }
    const uint8_t* take(size_t n) {
        if (overrun_ || n > length_ - at_) {
            overrun_ = true;
            return nullptr;
        }
        const uint8_t* p = data_ + at_;
        at_ += n;
        return p;
    }

    const uint8_t* data_;
    size_t length_;
    size_t at_;
    bool overrun_;
};
