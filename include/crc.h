// CRC-32 (the reflected IEEE 802.3 polynomial) of names and message texts.
// Map (doc/DESIGN.md): a leaf; it calls nothing of ours.
#pragma once
#include <cstdint>

extern const uint32_t crc_32_tab[256];

uint32_t crc32(const char *s);
uint32_t messcrc32(const char *s, uint16_t l);
