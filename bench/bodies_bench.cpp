// How fast one core builds request bodies: a typical JSON incident file
// (about 1.5 KB, three departments with vehicles) parsed, mapped and
// written, and the multipart form of a 200 KB PDF.
//
//   bodies_bench [seconds per figure, default 2]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "body/internal/json_parse.h"
#include "body/json_body.h"
#include "body/multipart_body.h"
#include "upload/send_files.h"

namespace {

using Clock = std::chrono::steady_clock;

// The text mixes UTF-8 umlauts, the characters <, > and &, integers, fractions, nested objects and
// arrays, so parser and writer do more than copy plain ASCII strings.
const char kIncident[] = R"({
  "casenumber": "2024-0815-004711",
  "caseheadword": "B3 - Wohnungsbrand, Menschenleben in Gefahr",
  "casetime": "2024-08-15T14:07:31+02:00",
  "casecategory": "Brand",
  "caselocation": "Hauptstraße 112, 12345 Musterstadt-Nord, 2. OG links",
  "caseinfo": "Rauchentwicklung aus Fenster im 2. OG, Anrufer meldet eingeschlossene Person <Balkon>. Zufahrt über Hof & Einfahrt Gartenweg.",
  "caseid": 4711,
  "caseprio": 1,
  "casecaller": {"name": "Erika Mustermann", "phone": "+49 1234 567890"},
  "casecoordinates": {"lat": 52.520008, "lon": 13.404954, "accuracy": 12.5},
  "casekeywords": ["B3", "Y", "Menschenleben"],
  "caseDepartments": [
    {"viewName": "FF Musterstadt", "id": 101, "alarmed": "2024-08-15T14:08:02+02:00",
     "caseVehicles": [{"viewName": "HLF 20/1", "id": 1, "status": 3},
                      {"viewName": "DLK 23/12", "id": 2, "status": 3},
                      {"viewName": "ELW 1", "id": 3, "status": 2}]},
    {"viewName": "FF Musterstadt-Nord", "id": 102, "alarmed": "2024-08-15T14:08:05+02:00",
     "caseVehicles": [{"viewName": "LF 10", "id": 4, "status": 3},
                      {"viewName": "MTW", "id": 5, "status": 1}]},
    {"viewName": "Rettungsdienst Landkreis", "id": 201, "alarmed": "2024-08-15T14:08:01+02:00",
     "caseVehicles": [{"viewName": "RTW 1/83-1", "id": 6, "status": 4},
                      {"viewName": "NEF 1/82-1", "id": 7, "status": 3}]}
  ],
  "caseremarks": "Nachalarmierung DLK erfolgt. Polizei informiert. Gasversorger verständigt, Hausanschluss im Keller.",
  "caseupdated": "2024-08-15T14:09:12.345+02:00"
})";

// Runs `work` for about `seconds` and returns the calls per second.
double Rate(double seconds, const std::function<void()>& work) {
  for (int i = 0; i < 100; ++i) work();  // warm caches and the allocator
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  // Counts only the calls inside the timed loop; the 100 warm-up calls ran before the start time
  // was taken.
  long n = 0;
  auto now = start;
  // The body runs before the first time check, so even 0 seconds gives one batch of 64 calls and a
  // figure to divide.
  do {
    // The clock is read once per 64 calls, which keeps its cost out of the figure for short work.
    // The price is an overshoot of up to one batch.
    for (int i = 0; i < 64; ++i) work();
    n += 64;
    now = Clock::now();
  } while (now < until);
  // Divides by the time that really passed, not by the time asked for, so the overshoot does not
  // distort the rate: 6,400 calls in 2.5 s give 2,560 per second even if 2 s were requested.
  return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
}

void Report(const char* what, double per_sec, size_t bytes) {
  // One megabyte is 1e6 bytes here. 50,000 calls per second on 1,500 bytes print as 20.00 us each
  // and 75.0 MB/s.
  std::printf("%-44s %12.0f /s  %8.2f us each  %8.1f MB/s\n", what, per_sec, 1e6 / per_sec,
              per_sec * static_cast<double>(bytes) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string incident = kIncident;

  // Builds the body once with an error check, because the timed calls below dereference their
  // results without one.
  yorv::Result<std::string> sample = yorv::BuildJsonBodyFromContent(incident, "4711.json");
  if (!sample) {
    std::fprintf(stderr, "sample incident: %s\n", sample.error().Text().c_str());
    return 1;
  }
  std::printf("incident file %zu bytes -> body %zu bytes\n", incident.size(), sample->size());

  // Every result feeds this volatile, so the compiler has to keep the reads and writes and cannot
  // drop the sizes the work produces.
  volatile size_t sink = 0;
  Report("JSON: parse only", Rate(seconds, [&] { sink = sink + yorv::ParseJsonObject(incident)->TreeBytes(); }),
         incident.size());
  Report("JSON: parse + map + write (from bytes)",
         Rate(seconds, [&] { sink = sink + yorv::BuildJsonBodyFromContent(incident, "4711.json")->size(); }),
         incident.size());

  // Must be a writable array, not a pointer to a literal: mkdtemp replaces the six X characters in
  // place.
  char tmpl[] = "/tmp/yorv-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string json_path = dir + "/4711.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the timed reads open it.
  std::ofstream(json_path) << incident;
  Report("JSON: open file + read + parse + map + write",
         Rate(seconds, [&] { sink = sink + yorv::ReadJsonBody(*yorv::OpenRegularFile(json_path), json_path)->size(); }),
         incident.size());

  std::string pdf(200 * 1024, '\0');
  // The fixed seed gives the same 204,800 bytes on each run, so runs stay comparable.
  std::mt19937 rng(1);
  for (char& c : pdf) c = static_cast<char>(rng());
  const std::string pdf_path = dir + "/2024-0815_Report.pdf";
  std::ofstream(pdf_path, std::ios::binary) << pdf;
  // The file's bytes are streamed by the HTTP client; here only the open
  // and the form around them.
  const yorv::MultipartForm sample_form = yorv::BuildMultipartForm(pdf_path);
  // The byte count passed here is head plus tail only, so the MB/s column tells how fast the form
  // is built and leaves the PDF's own size out.
  Report("PDF: open file + multipart head and tail",
         Rate(seconds,
              [&] {
                yorv::MultipartForm form = yorv::BuildMultipartForm(pdf_path);
                sink = sink + form.head.size() + form.tail.size() + yorv::OpenRegularFile(pdf_path)->size;
              }),
         sample_form.head.size() + sample_form.tail.size());

  ::unlink(json_path.c_str());
  ::unlink(pdf_path.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
