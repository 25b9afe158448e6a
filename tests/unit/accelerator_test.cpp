#include "platform/gtk/accelerator.h"

#include <gtest/gtest.h>

#include <string>

using platform::parse_accelerator;

namespace {

struct Case {
    char const* text;
    guint key;
    unsigned mods;
};

TEST(Accelerator, ReadsModifiersAndKeysAsPagesWriteThem) {
    unsigned const ctrl = GDK_CONTROL_MASK, shift = GDK_SHIFT_MASK, alt = GDK_MOD1_MASK,
                   super = GDK_SUPER_MASK;
    Case const cases[] = {
        {"CmdOrCtrl+Shift+Q", GDK_KEY_q, ctrl | shift},
        {"commandorcontrol+q", GDK_KEY_q, ctrl},
        {"CONTROL+ALT+delete", GDK_KEY_Delete, ctrl | alt},
        {"Option+Esc", GDK_KEY_Escape, alt},
        {"Cmd+Enter", GDK_KEY_Return, super},
        {"Meta+ArrowLeft", GDK_KEY_Left, super},
        {"Shift+PageDown", GDK_KEY_Page_Down, shift},
        {"Alt+F4", GDK_KEY_F4, alt},
        {"Ctrl+Space", GDK_KEY_space, ctrl},
        {"Ctrl+Plus", GDK_KEY_plus, ctrl},
        // A trailing "+" is the plus key, not a separator.
        {"Ctrl++", GDK_KEY_plus, ctrl},
        {"+", GDK_KEY_plus, 0},
        {"Ctrl+1", GDK_KEY_1, ctrl},
        // One character names its key whatever its case; Shift is said with the modifier.
        {"A", GDK_KEY_a, 0},
        {"Super+Shift+Z", GDK_KEY_z, super | shift},
    };
    for (auto const& c : cases) {
        std::string problem;
        auto const [key, mods] = parse_accelerator(c.text, problem);
        EXPECT_EQ(key, c.key) << c.text;
        EXPECT_EQ(static_cast<unsigned>(mods), c.mods) << c.text;
        EXPECT_EQ(problem, "") << c.text;
    }
}

TEST(Accelerator, RefusalsSayWhichPartIsWrong) {
    struct Refused {
        char const* text;
        char const* problem_has;
    };
    Refused const cases[] = {
        {"Hyper+Q", "unknown modifier `Hyper`"},
        {"Ctrl+Shift+Nokey", "unknown key `Nokey`"},
        {"Ctrl+", "unknown key"},
        {"", "key"},
        // A modifier on its own is no key.
        {"Ctrl+Shift", "unknown key `Shift`"},
    };
    for (auto const& c : cases) {
        std::string problem;
        auto const [key, mods] = parse_accelerator(c.text, problem);
        EXPECT_EQ(key, 0u) << c.text;
        EXPECT_NE(problem.find(c.problem_has), std::string::npos) << c.text << ": " << problem;
    }
}

} // namespace
