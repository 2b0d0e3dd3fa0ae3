/*
 * Turns the job's JSON line into a Job. read_job parses the text, read_into fills the members from
 * a table pairing each with its key, and a failure at either step returns as text.
 */
#include "worker/job.h"

#include "base/json_reader.h"
#include "base/json_record.h"

namespace harmalux_ml {
namespace {

using harmalux::json::field;
using harmalux::json::Presence;

harmalux::json::Outcome read_into(const harmalux::json::Value& value, Job& job) {
  static constexpr std::array fields = {
      field<&Job::model>("model"),
      field<&Job::input>("input"),
      field<&Job::output_dir>("outputDir"),
      field<&Job::stems>("stems", Presence::defaulted),
      field<&Job::models_dir>("modelsDir"),
      field<&Job::runtime>("runtime"),
      field<&Job::threads>("threads", Presence::defaulted),
      field<&Job::accelerator>("accelerator", Presence::defaulted),
  };
  return harmalux::json::read_record(value, job, "struct Job", fields);
}

}  // namespace

std::expected<Job, std::string> read_job(std::string_view line) {
  auto parsed = harmalux::json::parse(line);
  // The line is passed again because the message gives a position in it; errors from read_into are
  // described the same way.
  if (!parsed) return std::unexpected(harmalux::json::describe(line, parsed.error()));
  Job job;
  if (auto read = read_into(*parsed, job); !read) return std::unexpected(harmalux::json::describe(line, read.error()));
  return job;
}

}  // namespace harmalux_ml
