// The level of a logger of Spark's, set in its JVM (log4j 2), for what the command says itself or what
// Spark says of the command's own choices.
#pragma once

#include <quorvel/support.hpp>

namespace spark_loggers {

// `level`: a name of log4j's Level, "OFF" or "ERROR".
inline void set_level(py::handle spark, const char* logger, const char* level) {
    py::object log4j = spark.attr("sparkContext").attr("_jvm").attr("org").attr("apache").attr("logging").attr("log4j");
    log4j.attr("core").attr("config").attr("Configurator").attr("setLevel")(logger, log4j.attr("Level").attr(level));
}

}  // namespace spark_loggers
