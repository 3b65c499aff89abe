/* For C test programs joining instruments: fake oscilloscopes (product 22, 16-bit samples tagged
 * with their member and channel) put into the running library's device list, the combination the
 * creation functions use, and an unplug. Link with morvak_test_support and the static library. */
#ifndef MORVAK_TESTS_FAKE_MEMBER_ITEM_H
#define MORVAK_TESTS_FAKE_MEMBER_ITEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Adds an entry whose oscilloscope has `channels` channels and, when wireless is set, answers the
 * wireless trigger module's probe; its samples read tag * 16 + channel. When refuse_open is set
 * the entry refuses forced opens (a combination's claim) but not the host's. Returns 1 when added, 0 without
 * a library. */
uint8_t morvak_test_add_fake_member(uint32_t serial_number, uint16_t channels, uint16_t tag, uint8_t wireless,
                                    uint8_t refuse_open);

/* The combinations the creation functions can be made to build. */
enum morvak_test_combination {
    MORVAK_TEST_COMBINATION_LIBRARY = 0,   /* the library's own */
    MORVAK_TEST_COMBINATION_PLAIN = 1,     /* the plain base over the members */
    MORVAK_TEST_COMBINATION_REFUSING = 2,  /* refusing its members as a QJ6/QJ3 combination does */
    MORVAK_TEST_COMBINATION_FAILING = 3,   /* failing with another error */
    MORVAK_TEST_COMBINATION_CABLE_ONLY = 4 /* the library's own cable combination, no wireless one */
};

/* The combination the creation functions build, until the next call. */
void morvak_test_set_combination(enum morvak_test_combination kind);

/* Raises data ready on every fake member made so far, from each one's own loop, and waits until
 * each loop and the combinations built over them have handled it. */
void morvak_test_fake_members_data_ready(void);

/* Unplugs the fake member: its hardware and its entry are marked removed. 0 when unknown. */
uint8_t morvak_test_unplug_fake_member(uint32_t serial_number);

#ifdef __cplusplus
}
#endif

#endif
