#include <gtest/gtest.h>

#include "TApplication.h"
#include "imaging/image.h"

// Widget tests need the application object, started between the imaging library's
// start-up and shutdown just as the program does it. Listing the tests needs
// neither, so test discovery works without any display.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    imaging::ImagingStartup();
    int result;
    {
        TApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    imaging::ImagingShutdown();
    return result;
}
