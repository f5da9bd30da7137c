/* Reads each iCalendar file named on the command line with libical, as a
   calendar program built on it would, and prints one line per file that it
   cannot parse or that comes back with an error property (X-LIC-ERROR, which
   libical adds for every line or value it had to drop or guess at, and for
   what breaks the restrictions of the calendar's method). The file is handed
   over as it stands: no line is joined or mended here. Exit status 1 when
   any file has a problem, 2 when one cannot be read. */
#include <libical/ical.h>
#include <stdio.h>
#include <stdlib.h>

static char* read_file(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  size_t size = 0, capacity = 65536;
  char* text = malloc(capacity + 1);
  size_t n;
  while (text && (n = fread(text + size, 1, capacity - size, f)) > 0) {
    size += n;
    if (size == capacity) {
      char* bigger = realloc(text, capacity * 2 + 1);
      if (!bigger) {
        free(text);
        text = NULL;
        break;
      }
      text = bigger;
      capacity *= 2;
    }
  }
  fclose(f);
  if (text) text[size] = '\0';
  return text;
}

/* Prints every error property of the component and those inside it. */
static int report_errors(const char* path, icalcomponent* component) {
  int errors = 0;
  for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_XLICERROR_PROPERTY); p;
       p = icalcomponent_get_next_property(component, ICAL_XLICERROR_PROPERTY)) {
    printf("%s: %s: %s\n", path, icalcomponent_kind_to_string(icalcomponent_isa(component)),
           icalproperty_get_xlicerror(p));
    ++errors;
  }
  for (icalcomponent* c = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); c;
       c = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT))
    errors += report_errors(path, c);
  return errors;
}

int main(int argc, char** argv) {
  int problems = 0;
  for (int i = 1; i < argc; ++i) {
    char* text = read_file(argv[i]);
    if (!text) {
      printf("%s: cannot be read\n", argv[i]);
      return 2;
    }
    icalcomponent* calendar = icalparser_parse_string(text);
    free(text);
    if (!calendar) {
      printf("%s: libical finds no calendar in it\n", argv[i]);
      ++problems;
      continue;
    }
    icalrestriction_check(calendar);
    if (report_errors(argv[i], calendar) > 0) ++problems;
    icalcomponent_free(calendar);
  }
  printf("libical: %d files read, %d with problems\n", argc - 1, problems);
  return problems ? 1 : 0;
}
