// The sixteen registration slots of the companion wake, as registry keys: the registration
// code compared for auth type "R", the local user woken for it, and the hardware address
// (6 bytes) of a device registered for auth type "C".
#pragma once

#include <cstdint>

namespace discovery {

struct RegistrationSlot {
  uint32_t codeKey;
  uint32_t userKey;
  uint32_t deviceKey;
};

inline constexpr RegistrationSlot kRegistrationSlots[16] = {
    {0x666d2fc4, 0x3ca0f1a5, 0x43ec2fc4}, {0x857fa3f0, 0x61ec52e3, 0xa0fca3f0},  // not a result code: registry keys
    {0x5c23ec53, 0xa2271c27, 0x79a2ec53}, {0x12e7261d, 0x66682cc4, 0x3760261d},
    {0x5c226e2d, 0x8578a0f0, 0x79a36e2d}, {0x6cc27fa1, 0x5c26ef53, 0x49417fa1},  // not a result code: registry keys
    {0xed1a22ee, 0x12e4251d, 0xc89b22ee}, {0xaf5be124, 0x5c2f6d2d, 0x8ad4e124},  // not a result code: registry keys
    {0x6514256c, 0x6ccd7ca1, 0x4095256c}, {0x2d27c67d, 0xed1721ee, 0x08a4c67d},
    {0x3caaf2a5, 0xaf58e224, 0x192bf2a5}, {0x61e251e3, 0x6511266c, 0x446551e3},
    {0xa2291f27, 0x2d20c57d, 0x87a81f27}, {0x66622fc4, 0x3caff1a5, 0x43e12fc4},  // not a result code: registry keys
    {0x8572a3f0, 0x61e152e3, 0xa0f3a3f0}, {0x5c30ec53, 0xa2341c27, 0x79afec53},  // not a result code: registry keys
};

}  // namespace discovery
