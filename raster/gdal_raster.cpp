// Every raster GDAL reads, in; a float32 raster through any GDAL driver that
// can create one, out. Only band 1 is read. North-up rasters are turned over
// on the way in so that engine vector 1 is the southern line, and back on the
// way out.

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <numbers>

#include "raster/gdal_support.hpp"
#include "raster/internal.hpp"
#include "raster/narrow.hpp"

namespace vellara::raster_internal {

namespace {

// Values moved through GDAL at a time, about this many (whole lines).
constexpr std::size_t kStripValues = std::size_t(1) << 20;

struct Dataset {
    GDALDatasetH handle = nullptr;
    Dataset() = default;
    explicit Dataset(GDALDatasetH h) : handle(h) {}
    ~Dataset() { close(); }
    Dataset(const Dataset&) = delete;
    Dataset& operator=(const Dataset&) = delete;
    void close() {
        if (handle) GDALClose(handle);
        handle = nullptr;
    }
};

// Lines per transfer: about kStripValues values, a whole number of the
// band's blocks when they are several lines high.
int strip_lines(GDALRasterBandH band, int width, int height) {
    int block_x = 0, block_y = 0;
    GDALGetBlockSize(band, &block_x, &block_y);
    std::size_t lines = std::max<std::size_t>(1, kStripValues / std::size_t(width));
    if (block_y > 1 && lines > std::size_t(block_y)) lines -= lines % std::size_t(block_y);
    return int(std::min<std::size_t>(lines, std::size_t(height)));
}

// Cells that hold the band's no-data value. GDAL compares a Float32 band's
// values with its no-data value rounded to float, so that a value written
// as "-1e+32" matches the float -1e32; other types compare exactly.
struct NoData {
    bool any = false, nan = false;
    double value = 0;
    NoData(GDALRasterBandH band, GDALDataType type) {
        int has = 0;
        const double v = GDALGetRasterNoDataValue(band, &has);
        if (!has) return;
        any = true;
        nan = std::isnan(v);
        value = type == GDT_Float32 ? double(to_float(v)) : v;
    }
    bool matches(double v) const { return any && (nan ? std::isnan(v) : v == value); }
};

class GdalReader final : public RasterReader {
public:
    ReadAttempt read(const std::string& path, LoadedRaster& out, const TransferSplit&) const override {
        ensure_gdal();
        QuietGdal quiet;
        ReadAttempt attempt;
        Dataset ds(GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
        if (!ds.handle) return attempt;  // not a raster GDAL knows: the next reader may try
        attempt.recognised = true;
        LoadedRaster loaded;
        if (auto error = read_open(path, ds.handle, loaded)) {
            attempt.error = std::move(error);
            return attempt;
        }
        out = std::move(loaded);
        return attempt;
    }

private:
    static std::optional<RasterError> read_open(const std::string& path, GDALDatasetH ds, LoadedRaster& loaded) {
        const char* driver = GDALGetDriverShortName(GDALGetDatasetDriver(ds));
        const char* driver_long = GDALGetDriverLongName(GDALGetDatasetDriver(ds));
        const int bands = GDALGetRasterCount(ds);
        if (bands < 1) {
            const int subdatasets = CSLCount(GDALGetMetadata(ds, "SUBDATASETS")) / 2;
            if (subdatasets > 0)
                return RasterError::rejected("it holds " + std::to_string(subdatasets) +
                                             " subdatasets and no raster of its own; name one as GDAL lists them");
            return RasterError::rejected("it holds no raster band");
        }
        const int width = GDALGetRasterXSize(ds), height = GDALGetRasterYSize(ds);
        if (width <= 0 || height <= 0) return RasterError::rejected("it holds a raster of no cells");
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        const GDALDataType type = GDALGetRasterDataType(band);
        if (GDALDataTypeIsComplex(type)) return RasterError::rejected("band 1 holds complex values");

        double gt[6] = {0, 1, 0, 0, 0, 1};
        const bool placed = GDALGetGeoTransform(ds, gt) == CE_None;
        if (placed) {
            if (gt[2] != 0 || gt[4] != 0)
                return RasterError::rejected("a rotated or sheared geotransform (terms " + number(gt[2]) + " and " +
                                             number(gt[4]) + "); only north-up and south-up rasters are read");
            if (!(gt[1] > 0) || !std::isfinite(gt[1]))
                return RasterError::rejected("a pixel width of " + number(gt[1]) +
                                             " (columns must run from west to east)");
            if (gt[5] == 0 || !std::isfinite(gt[5])) return RasterError::rejected("a pixel height of " + number(gt[5]));
        }
        // Without a geotransform GDAL's own convention holds: the first line
        // is the top of the picture.
        const bool north_first = !placed || gt[5] < 0;

        GridArray grid = GridArray::allocate(height, width);
        if (!grid.ok()) return RasterError::out_of_memory();

        int has_scale = 0, has_offset = 0;
        const double scale = GDALGetRasterScale(band, &has_scale);
        const double offset = GDALGetRasterOffset(band, &has_offset);
        const bool scaled = (has_scale && scale != 1.0) || (has_offset && offset != 0.0);
        const double k = has_scale ? scale : 1.0, b = has_offset ? offset : 0.0;
        const NoData nodata(band, type);

        const int lines = strip_lines(band, width, height);
        const std::size_t w = std::size_t(width), nv = std::size_t(height);
        std::unique_ptr<double[]> strip(new (std::nothrow) double[std::size_t(lines) * w]);
        if (!strip) return RasterError::out_of_memory();
        float* values = grid.values().data();
        for (int first = 0; first < height; first += lines) {
            const int count = std::min(lines, height - first);
            if (GDALRasterIO(band, GF_Read, 0, first, width, count, strip.get(), width, count, GDT_Float64, 0, 0) !=
                CE_None)
                return RasterError::file_failure(
                    {path, "read",
                     QuietGdal::message("GDAL could not read lines " + std::to_string(first) + " onwards")});
            for (std::size_t j = 0; j < w; ++j) {
                float* column = values + j * nv;
                for (int r = 0; r < count; ++r) {
                    const std::size_t line = std::size_t(first) + std::size_t(r);
                    const std::size_t vector = north_first ? nv - 1 - line : line;
                    const double v = strip[std::size_t(r) * w + j];
                    // Unscaled values are taken as they are, so a float
                    // raster's cells keep their bits (a -0 stays -0).
                    column[vector] = nodata.matches(v) ? DUMMY_VALUE : to_float(scaled ? v * k + b : v);
                }
            }
        }

        loaded.grid = std::move(grid);
        Georeference& g = loaded.georef;
        g.placed = placed;
        if (placed) {
            g.de = gt[1];
            g.dv = std::fabs(gt[5]);
            g.x0 = gt[0] + 0.5 * gt[1];
            g.y0 = north_first ? gt[3] + (double(height) - 0.5) * gt[5] : gt[3] + 0.5 * gt[5];
        } else {
            g.de = g.dv = 1.0;
            loaded.notes.push_back(
                "the raster has no geotransform: its cells are taken to be 1 unit apart, "
                "the first line the northern one");
        }
        if (const char* wkt = GDALGetProjectionRef(ds)) g.crs_wkt = wkt;
        if (bands > 1) loaded.notes.push_back("band 1 of " + std::to_string(bands) + " was read");

        RasterSource& s = loaded.source;
        s.format = driver ? driver : "GDAL";
        s.description = std::string(driver_long ? driver_long : s.format) + ", " + GDALGetDataTypeName(type) +
                        (scaled ? ", scaled" : "");
        if (nodata.any) s.nodata = GDALGetRasterNoDataValue(band, nullptr);
        s.north_line_first = north_first;
        return std::nullopt;
    }
};

// The geotransform that places the engine's cells, written in `north_first`
// line order: line L holds engine vector NV-1-L (north first) or L.
void geotransform_of(const Georeference& g, std::int32_t nv, bool north_first, double gt[6]) {
    double c = 1.0, s = 0.0;
    if (g.rotation_degrees != 0) {
        const double r = g.rotation_degrees * (std::numbers::pi / 180.0);
        c = std::cos(r);
        s = std::sin(r);
    }
    // Centre of cell (vector i, element j): x0 + j de c - i dv s,
    // y0 + j de s + i dv c; GDAL's origin is the first pixel's corner.
    gt[1] = g.de * c;
    gt[4] = g.de * s;
    if (north_first) {
        const double last = double(nv) - 0.5;  // from the first cell's centre to the far edge
        gt[2] = g.dv * s;
        gt[5] = -g.dv * c;
        gt[0] = g.x0 - 0.5 * g.de * c - last * g.dv * s;
        gt[3] = g.y0 - 0.5 * g.de * s + last * g.dv * c;
    } else {
        gt[2] = -g.dv * s;
        gt[5] = g.dv * c;
        gt[0] = g.x0 - 0.5 * g.de * c + 0.5 * g.dv * s;
        gt[3] = g.y0 - 0.5 * g.de * s - 0.5 * g.dv * c;
    }
}

// The no-data value of a float output: the input's own, as the input gave
// it, when it lies in the float range (GDAL compares a float band's cells
// with its no-data value rounded to float, as the cells themselves are).
// A Geosoft input's dummies belong to its stored type, so its float output
// takes the float dummy, as does an input without one.
double output_nodata(const RasterSource& source) {
    constexpr double kFloatDummy = -1.0e32;  // written "-1e+32"; rounded to float, DUMMY_VALUE
    if (source.format == "Geosoft" || !source.nodata) return kFloatDummy;
    const double v = *source.nodata;
    if (std::isnan(v) || std::isinf(v) || std::fabs(v) <= double(std::numeric_limits<float>::max())) return v;
    return kFloatDummy;
}

bool has_capability(GDALDriverH driver, const char* capability) {
    const char* value = GDALGetMetadataItem(driver, capability, nullptr);
    return value && CPLTestBool(value);
}

FileError create_failure(const std::string& path, const std::string& fallback) {
    return FileError{path, "create", QuietGdal::message(fallback)};
}

std::vector<std::string> files_made(const std::string& path) {
    std::vector<std::string> files{path};
    Dataset ds(GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!ds.handle) return files;
    char** list = GDALGetFileList(ds.handle);
    std::error_code ec;
    const auto main = std::filesystem::weakly_canonical(path, ec);
    for (char** at = list; at && *at; ++at) {
        const std::string file = *at;
        std::error_code ec2;
        if (file == path || (!ec && std::filesystem::weakly_canonical(file, ec2) == main)) continue;
        if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
    }
    CSLDestroy(list);
    return files;
}

}  // namespace

std::vector<std::string> gdal_files_of(const std::string& path) {
    ensure_gdal();
    QuietGdal quiet;
    std::vector<std::string> files = files_made(path);
    return files.size() == 1 && !std::filesystem::exists(path) ? std::vector<std::string>{} : files;
}

const RasterReader* gdal_reader() {
    static const GdalReader reader;
    return &reader;
}

bool gdal_driver_can_create(const std::string& name, std::string& canonical, std::string& why) {
    ensure_gdal();
    GDALDriverH driver = GDALGetDriverByName(name.c_str());
    if (!driver) {
        why = "GDAL has no driver named \"" + name + "\"";
        return false;
    }
    canonical = GDALGetDriverShortName(driver);
    if (!has_capability(driver, GDAL_DCAP_RASTER)) {
        why = "the GDAL driver " + canonical + " writes no rasters";
        return false;
    }
    if (!has_capability(driver, GDAL_DCAP_CREATE) && !has_capability(driver, GDAL_DCAP_CREATECOPY)) {
        why = "the GDAL driver " + canonical + " cannot create files";
        return false;
    }
    if (const char* types = GDALGetMetadataItem(driver, GDAL_DMD_CREATIONDATATYPES, nullptr)) {
        const CPLStringList list(CSLTokenizeString(types));
        if (list.FindString("Float32") < 0) {
            why = "the GDAL driver " + canonical + " cannot write 32-bit floats";
            return false;
        }
    }
    return true;
}

std::optional<FileError> write_gdal(const std::string& path, const std::string& driver_name, const GridArray& grid,
                                    const Georeference& georef, const RasterSource& source,
                                    std::vector<std::string>& written) {
    ensure_gdal();
    QuietGdal quiet;
    // Nothing but the files the driver itself makes: no .aux.xml beside them.
    ThreadOption no_pam("GDAL_PAM_ENABLED", "NO");
    GDALDriverH driver = GDALGetDriverByName(driver_name.c_str());
    if (!driver) return FileError{path, "create", "GDAL has no driver named \"" + driver_name + "\""};
    const int width = grid.ne(), height = grid.nv();
    if (width <= 0 || height <= 0) return FileError{path, "create", "a raster of no cells cannot be written"};

    const std::string name = GDALGetDriverShortName(driver);
    CPLStringList options;
    if (name == "GTiff") {
        options.AddNameValue("COMPRESS", "DEFLATE");
        options.AddNameValue("PREDICTOR", "3");
        options.AddNameValue("BIGTIFF", "IF_SAFER");
    } else if (name == "COG") {
        options.AddNameValue("COMPRESS", "DEFLATE");
        options.AddNameValue("PREDICTOR", "YES");
    }
    const bool direct = has_capability(driver, GDAL_DCAP_CREATE);
    Dataset ds;
    if (direct) {
        ds.handle = GDALCreate(driver, path.c_str(), width, height, 1, GDT_Float32, options.List());
    } else {
        // A driver that only copies gets a copy of a raster in memory.
        GDALDriverH mem = GDALGetDriverByName("MEM");
        ds.handle = mem ? GDALCreate(mem, "", width, height, 1, GDT_Float32, nullptr) : nullptr;
    }
    if (!ds.handle) return create_failure(path, "GDAL could not create the file");

    const bool south_first = !source.north_line_first && !source.format.empty() && source.format != "Geosoft";
    if (georef.placed) {
        double gt[6];
        geotransform_of(georef, height, !south_first, gt);
        if (GDALSetGeoTransform(ds.handle, gt) != CE_None)
            return create_failure(path, "GDAL could not set the geotransform");
    }
    if (!georef.crs_wkt.empty() && GDALSetProjection(ds.handle, georef.crs_wkt.c_str()) != CE_None)
        return create_failure(path, "GDAL could not set the coordinate system");
    GDALRasterBandH band = GDALGetRasterBand(ds.handle, 1);
    const double nodata = output_nodata(source);
    if (GDALSetRasterNoDataValue(band, nodata) != CE_None)
        return create_failure(path, "GDAL could not set the no-data value");
    const float nodata_cell = to_float(nodata);

    const std::size_t w = std::size_t(width), nv = std::size_t(height);
    const int lines = int(std::min<std::size_t>(nv, std::max<std::size_t>(1, kStripValues / w)));
    std::unique_ptr<float[]> strip(new (std::nothrow) float[std::size_t(lines) * w]);
    if (!strip) return FileError{path, "write", "not enough memory for the transfer buffer"};
    const float* values = grid.values().data();
    for (int first = 0; first < height; first += lines) {
        const int count = std::min(lines, height - first);
        for (std::size_t j = 0; j < w; ++j) {
            const float* column = values + j * nv;
            for (int r = 0; r < count; ++r) {
                const std::size_t line = std::size_t(first) + std::size_t(r);
                const float v = column[south_first ? line : nv - 1 - line];
                strip[std::size_t(r) * w + j] = v == DUMMY_VALUE ? nodata_cell : v;
            }
        }
        if (GDALRasterIO(band, GF_Write, 0, first, width, count, strip.get(), width, count, GDT_Float32, 0, 0) !=
            CE_None)
            return FileError{path, "write", QuietGdal::message("GDAL could not write the values")};
    }

    if (!direct) {
        Dataset copy(GDALCreateCopy(driver, path.c_str(), ds.handle, FALSE, options.List(), nullptr, nullptr));
        if (!copy.handle) return create_failure(path, "GDAL could not create the file");
        CPLErrorReset();
        copy.close();
    } else {
        CPLErrorReset();
    }
    ds.close();
    if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal)
        return FileError{path, "write", QuietGdal::message("GDAL could not finish the file")};
    written = files_made(path);
    return std::nullopt;
}

}  // namespace vellara::raster_internal
