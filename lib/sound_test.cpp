/*
 * Checks that a new record's samples are zeroed and 32-byte aligned and its unused channels null.
 */
#include "sound.h"

#include <gtest/gtest.h>

#include "process.h"

TEST(SoundRecord, CreateZeroedAndAligned)
{
    SOUND* s = sound_create(2, 5, 48000);
    // A mismatch ends the test before the loop dereferences two channels.
    ASSERT_EQ(s->nchannel, 2);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s->buffs[c]) % 32, 0u);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(s->buffs[c][i], 0.0);
    }
    for (int c = 2; c < 8; ++c)
        EXPECT_EQ(s->buffs[c], nullptr);
    sound_delete(s);
}
