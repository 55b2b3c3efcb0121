#include "archive/version_compare.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Reads a decimal number as strtol does (leading blanks, a sign), held to
// the signed 32-bit range so that a long number reads the same where long
// is 64-bit as where it is 32-bit.
static int32_t ReadNumber(const char *text, char **end) {
  long value = strtol(text, end, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return (int32_t)value;
}

char *ParseVersionComponent(char *part, VersionComponent *component) {
  component->first = 0;
  component->text = nullptr;
  component->textLength = 0;
  component->second = 0;
  component->tail = nullptr;
  if (!part) return nullptr;

  char *rest = nullptr;
  char *dot = strchr(part, '.');
  if (dot) {
    *dot = '\0';
    rest = dot + 1;
  }

  if (strcmp(part, "*") == 0) {
    component->first = INT32_MAX;
    return rest;
  }

  char *end;
  component->first = ReadNumber(part, &end);
  if (*end == '\0') return rest;
  if (*end == '+') {
    // "1+" is "2pre". The largest number stays as it is instead of
    // wrapping round to the smallest.
    if (component->first < INT32_MAX) component->first += 1;
    component->text = "pre";
    component->textLength = 3;
    return rest;
  }

  char *stop = end + strcspn(end, "0123456789+-");
  component->text = end;
  component->textLength = (int32_t)(stop - end);
  if (*stop == '\0') return rest;

  char *after;
  component->second = ReadNumber(stop, &after);
  if (*after != '\0') component->tail = after;
  return rest;
}

static int Order(int difference) { return difference < 0 ? -1 : 1; }

static int CompareComponents(const VersionComponent *a, const VersionComponent *b) {
  if (a->first != b->first) return a->first < b->first ? -1 : 1;

  // A component without text is newer than one with text: 1.0 > 1.0b1.
  if (!a->text != !b->text) return a->text ? -1 : 1;
  if (a->text) {
    int32_t shorter = a->textLength < b->textLength ? a->textLength : b->textLength;
    int order = memcmp(a->text, b->text, (size_t)shorter);
    if (order != 0) return Order(order);
    if (a->textLength != b->textLength) return a->textLength < b->textLength ? -1 : 1;
  }

  if (a->second != b->second) return a->second < b->second ? -1 : 1;

  if (!a->tail != !b->tail) return a->tail ? -1 : 1;
  if (a->tail) {
    int order = strcmp(a->tail, b->tail);
    if (order != 0) return Order(order);
  }
  return 0;
}

int CompareVersionStrings(const char *a, const char *b) {
  // Components are cut out of copies in place.
  char *copyA = strdup(a);
  char *copyB = strdup(b);
  if (!copyA || !copyB) {
    free(copyA);
    free(copyB);
    return 1;
  }

  char *partA = copyA;
  char *partB = copyB;
  int result;
  for (;;) {
    VersionComponent componentA, componentB;
    partA = ParseVersionComponent(partA, &componentA);
    partB = ParseVersionComponent(partB, &componentB);
    result = CompareComponents(&componentA, &componentB);
    if (result != 0 || (!partA && !partB)) break;
  }
  free(copyA);
  free(copyB);
  return result;
}
