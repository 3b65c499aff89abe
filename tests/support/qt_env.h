// What a GUI test program tells the shared Qt application helper (qt_env.cpp): each suite
// defines the one settings object in a source of its own (tests/support/CMakeLists.txt).
#pragma once

namespace test {

struct QtEnvSettings {
    const char* programName; // the application object's program name
    bool freeVclForms;       // forms left to the GUI layer's application object go before Qt
};

extern const QtEnvSettings qtEnvSettings;

} // namespace test
