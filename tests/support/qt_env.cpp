// Creates the one Qt application object for a GUI test program, on the offscreen
// platform unless the caller chose another, named and torn down as the suite's
// settings say (qt_env.h). It also holds the one place where the suites write their
// pictures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>

#include "qt_env.h"
#include "test_pictures.h"
#include "vcl/forms.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!std::getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static std::string name = test::qtEnvSettings.programName;
        static char* argv[] = {name.data(), nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override
    {
        // Forms left to the application object go before Qt does.
        if (test::qtEnvSettings.freeVclForms) {
            vcl::Application->FreeReleased();
            vcl::Application->DestroyComponents();
        }
        app_.reset();
    }

private:
    std::unique_ptr<QApplication> app_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace

namespace test {

QString SavePicture(const QImage& picture, const QString& name)
{
    const QString dir = QStringLiteral(MORVAK_TEST_ARTEFACT_DIR);
    if (!QDir().mkpath(dir))
        return {};
    const QString path = dir + "/" + name + ".png";
    return picture.save(path, "PNG") ? path : QString();
}

} // namespace test
