#pragma once
// What every GDAL call of the raster layer needs: the drivers registered
// once, GDAL's messages kept off stderr and collected instead, and settings
// changed for the calling thread only.

#include <string>

namespace vellara::raster_internal {

// Registers GDAL's drivers, once per process.
void ensure_gdal();

// While alive, GDAL's errors on this thread go nowhere but into the last
// error, so that they can be reported as this layer's own messages.
class QuietGdal {
public:
    QuietGdal();
    ~QuietGdal();
    QuietGdal(const QuietGdal&) = delete;
    QuietGdal& operator=(const QuietGdal&) = delete;
    // GDAL's last error message on this thread, or `fallback` when it has none.
    static std::string message(const std::string& fallback);
};

// Sets a GDAL configuration option for this thread while alive, then puts
// back what was there.
class ThreadOption {
public:
    ThreadOption(const char* key, const char* value);
    ~ThreadOption();
    ThreadOption(const ThreadOption&) = delete;
    ThreadOption& operator=(const ThreadOption&) = delete;

private:
    std::string key_, old_;
    bool had_ = false;
};

}  // namespace vellara::raster_internal
