// Creates the one Qt application object for a GUI test program, on the offscreen
// platform unless the caller chose another. Each suite links it as its own object
// library (tests/support/CMakeLists.txt), which names the program and says whether
// forms left to the GUI layer's application object are freed before Qt goes. It also
// holds the one place where the suites write their pictures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>

#include "test_pictures.h"

#if MORVAK_QT_ENV_FREE_VCL
#include "vcl/forms.h"
#endif

#include <cstdlib>
#include <memory>

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!std::getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = MORVAK_QT_ENV_NAME;
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override
    {
#if MORVAK_QT_ENV_FREE_VCL
        // Forms left to the application object go before Qt does.
        vcl::Application->FreeReleased();
        vcl::Application->DestroyComponents();
#endif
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
