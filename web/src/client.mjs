// The page's side of the worker: jobs in order, each a promise. When the
// worker dies or its module aborts, the job in hand fails with the reason
// and a new worker takes the rest, so that one bad file costs its own card
// and nothing more. cancel() ends the worker there and then (a long
// reduction cannot be told anything while it runs) and starts another. A worker whose module does not start (it cannot be
// fetched or compiled) is not started again: every job then fails at once
// with that reason, and `onBroken` hears it.

export class WorkerClient {
  constructor(url, onBroken = () => {}) {
    this.url = url;
    this.onBroken = onBroken;
    this.nextId = 1;
    this.pending = new Map();
    this.broken = null;
    this.start();
  }

  start() {
    this.started = false;
    this.worker = new Worker(this.url, { type: 'module' });
    this.worker.onmessage = (event) => this.answer(event.data);
    this.worker.onerror = (event) => {
      event.preventDefault();
      this.restart(`the decoder stopped: ${event.message || 'it could not start'}`);
    };
  }

  restart(reason, kind = undefined) {
    this.worker.terminate();
    const failed = [...this.pending.values()];
    this.pending.clear();
    for (const job of failed) {
      job.reject(Object.assign(new Error(reason), { kind }));
    }
    if (this.started) {
      this.start();
    } else {
      this.broken = reason;
      this.onBroken(reason);
    }
  }

  answer(message) {
    if (message.ready) {
      this.started = true;
      return;
    }
    if (message.broken) {
      this.restart(message.broken);
      return;
    }
    const job = this.pending.get(message.id);
    if (!job) {
      return;
    }
    if (message.progress) {
      job.onProgress?.(message.progress.done, message.progress.total);
      return;
    }
    this.pending.delete(message.id);
    if (message.ok) {
      job.resolve(message.result);
      return;
    }
    job.reject(Object.assign(new Error(message.error.message), { kind: message.error.kind }));
    if (message.fatal) {
      this.restart(message.error.message);
    }
  }

  // Runs `op` in the worker; `transfer` lists buffers handed over (the page
  // keeps no use of them); `onProgress(done, total)` hears the job's progress.
  run(op, fields, transfer = [], onProgress = null) {
    if (this.broken) {
      return Promise.reject(new Error(this.broken));
    }
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, onProgress });
      this.worker.postMessage({ id, op, ...fields }, transfer);
    });
  }

  // Ends the jobs in hand, which fail as cancelled, and the worker with them.
  cancel() {
    if (this.pending.size > 0) {
      this.restart('cancelled', 'Cancelled');
    }
  }
}
