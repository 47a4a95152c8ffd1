// The level of a logger of Spark's, set in its JVM (log4j 2), for what the command says itself or what
// Spark says of the command's own choices.
#pragma once

#include <quorvel/support.hpp>

#include <string>

namespace spark_loggers {

inline py::object log4j_of(py::handle spark) {
    return spark.attr("sparkContext").attr("_jvm").attr("org").attr("apache").attr("logging").attr("log4j");
}

// `level`: a name of log4j's Level, "OFF" or "ERROR".
inline void set_level(py::handle spark, const char* logger, const char* level) {
    py::object log4j = log4j_of(spark);
    log4j.attr("core").attr("config").attr("Configurator").attr("setLevel")(logger, log4j.attr("Level").attr(level));
}

// The level a logger logs at now, by its name, as set_level takes it.
inline std::string level_of(py::handle spark, const char* logger) {
    return qv::str(log4j_of(spark).attr("LogManager").attr("getLogger")(logger).attr("getLevel")().attr("name")());
}

// Spark warns, once a session, that it shortened the text of a plan of more than 25 columns (the text of
// each query that it keeps for its UI and logs, which the command never shows): a warning that tells the
// user nothing of their file. Its logger says nothing else. Raising spark.sql.debug.maxToStringFields
// would quiet it too, by making Spark write every plan's text whole: more work on wide tables, and a
// setting of the user's replaced.
inline void quiet_truncated_plans(py::handle spark) {
    set_level(spark, "org.apache.spark.sql.catalyst.util.SparkStringUtils", "ERROR");
}

// A Scala object of Spark's, by its class's name ("org.apache.spark.internal.Logging$").
inline py::object scala_object(py::handle jvm, const char* name) {
    return jvm.attr("java").attr("lang").attr("Class").attr("forName")(name).attr("getField")("MODULE$").attr("get")(
        qv::none());
}

// Spark's log at the level of its shells, pyspark's among them (WARN, unless the user's log4j2 setup gives
// one), which Spark sets as pyspark's gateway starts, printing "Setting default log level to ...". A record
// logged before that by spark-submit (its warning of a jar of --jars that does not exist) sets the log up
// at its plain level first, and the shells' level is never set: the log would hold every record of Spark's
// start and of every stage. Set here as the gateway would have, before the context starts.
inline void keep_to_the_shells_level(py::handle jvm) {
    if (qv::truthy(scala_object(jvm, "org.apache.spark.internal.Logging$").attr("setLogLevelPrinted")())) return;
    scala_object(jvm, "org.apache.spark.api.python.PythonGatewayServer$").attr("initializeForcefully")(true, false);
}

}  // namespace spark_loggers
