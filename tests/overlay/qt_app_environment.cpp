
#include <QApplication>

#include <gtest/gtest.h>

namespace {

// One QApplication for the whole executable, made only when tests run (test
// discovery lists the cases without a display).
class QtAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "test_overlay";
        static char* argv[] = {name, nullptr};
        _app = new QApplication(argc, argv);
    }
    void TearDown() override {
        delete _app;
        _app = nullptr;
    }

private:
    QApplication* _app = nullptr;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

}  // namespace
