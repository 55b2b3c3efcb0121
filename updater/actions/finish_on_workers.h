// The finish pass of a successful run on the run's workers: the backups
// that the run's removals leave are deleted by several workers at once,
// while every other finish runs on the run's own thread in list order, as
// before, once the deletions before it are done. Every line of the log
// is written in list order, as one thread writes it, but for a deletion
// that fails: its line, kept by the worker, follows the finish lines
// written meanwhile.
#pragma once

class ActionList;

// Finishes every action of the successful run as FinishAll does; false,
// with nothing finished, when that cannot be done on workers (no memory
// to tell the paths apart), so that the caller finishes them in order.
bool FinishOnWorkers(ActionList *list);
