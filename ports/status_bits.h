// The printer status word's bits and the UI texts that name them.
//
// One table serves every reader of the word: the port's status text
// (logical_printer), the status mails' check list (services/notify) and the
// notification forms' check boxes (web/page_table).  The rows stand in the
// order of their bits; a reader that lists the bits in another order keeps
// that order itself and takes the texts from here.
#pragma once

#include <cstdint>

#include "core/ui_text.h"

// The bits of the printer status word.
constexpr uint16_t PORT_STATUS_PAPER_JAM = 0x0001;
constexpr uint16_t PORT_STATUS_PAPER_EMPTY = 0x0002;
constexpr uint16_t PORT_STATUS_TONER_LOW = 0x0004;
constexpr uint16_t PORT_STATUS_COVER_OPEN = 0x0008;
constexpr uint16_t PORT_STATUS_TONER_EMPTY = 0x0010;
constexpr uint16_t PORT_STATUS_CASSETTE_NOT_READY = 0x0020;
constexpr uint16_t PORT_STATUS_WARMING_UP = 0x0040;
constexpr uint16_t PORT_STATUS_OFFLINE = 0x0080;
constexpr uint16_t PORT_STATUS_ENGINE_ERROR = 0x0100;
constexpr uint16_t PORT_STATUS_NOT_SELECTED = 0x0200;  // also: nothing connected
constexpr uint16_t PORT_STATUS_PAPER_LOW = 0x0400;
constexpr uint16_t PORT_STATUS_SERVICE_CALL = 0x4000;
constexpr uint16_t PORT_STATUS_MISC_ERROR = 0x8000;

struct StatusBitText {
    uint16_t bit;
    UiText text;
};

// The bits that have a text, lowest first.
inline constexpr StatusBitText STATUS_BIT_TEXTS[] = {
    {PORT_STATUS_PAPER_JAM, TXT_PAPER_JAM},
    {PORT_STATUS_PAPER_EMPTY, TXT_PAPER_EMPTY},
    {PORT_STATUS_TONER_LOW, TXT_TONER_LOW},
    {PORT_STATUS_COVER_OPEN, TXT_COVER_OPEN},
    {PORT_STATUS_TONER_EMPTY, TXT_TONER_EMPTY},
    {PORT_STATUS_CASSETTE_NOT_READY, TXT_CASSETTE_NOT_READY},
    {PORT_STATUS_WARMING_UP, TXT_WARMING_UP},
    {PORT_STATUS_OFFLINE, TXT_OFFLINE},
    {PORT_STATUS_ENGINE_ERROR, TXT_ENGINE_ERROR},
    {PORT_STATUS_NOT_SELECTED, TXT_NO_SELECT},
    {PORT_STATUS_PAPER_LOW, TXT_PAPER_LOW},
    {PORT_STATUS_SERVICE_CALL, TXT_SERVICE_CALL},
    {PORT_STATUS_MISC_ERROR, TXT_MISCELLANEOUS_ERROR},
};

// The text of one bit; TXT_UNKNOWN_LOWER ("unknown") for a bit without one.
constexpr UiText status_bit_text(uint32_t bit) {
    for (const StatusBitText& t : STATUS_BIT_TEXTS)
        if (t.bit == bit) return t.text;
    return TXT_UNKNOWN_LOWER;
}
