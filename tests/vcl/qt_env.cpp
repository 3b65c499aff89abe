// Creates the one Qt application object for the GUI tests, on the offscreen
// platform unless the caller chose another.
#include <gtest/gtest.h>

#include "vcl/forms.h"

#include <QApplication>

#include <cstdlib>
#include <memory>

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "vcl_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override
    {
        // Forms left to the application object go before Qt does.
        vcl::Application->FreeReleased();
        vcl::Application->DestroyComponents();
        app_.reset();
    }

private:
    std::unique_ptr<QApplication> app_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace
