'use strict';
// NativeJobRuntime: a scheduler thread and workers of its own run jobs on a
// schedule; host jobs are done by JavaScript in slices, with progress kept
// in markers on disk so that a later open resumes them.
// `node examples/job_runtime.js`
const fs = require('node:fs');
const path = require('node:path');
const tavrin = require('tavrin');

async function main(dir) {
  const runtime = new tavrin.NativeJobRuntime(path.join(dir, 'root'), 2);  // storage root, workers
  runtime.registerHostJob({ name: 'reindex', installmentMs: 50 });
  runtime.setNotifier(() => {  // carries nothing: take the claims (the work goes here), drain the events
    for (let claim; (claim = runtime.tryClaimHostJob()) !== null;) runtime.hostFinish(claim.job, claim.runToken);
    runtime.drainEvents();
  });
  runtime.schedule('reindex');
  console.log('busy:', await runtime.settle(5000), runtime.status()[0].state);  // [] 'done'
  await runtime.shutdown();  // joins the runtime's threads

  // A longer host job done in slices of 50 ms, stopped half-way and resumed by a second open.
  const root = path.join(dir, 'jobs-root');
  const total = 3000;
  const unit = () => { const until = performance.now() + 0.05; while (performance.now() < until); };
  // Runs `reindex` on `rt` until `stopAt` units, slice by slice; resolves
  // with the number of slices once it stopped or finished.
  const host = (rt, stopAt) => new Promise((resolve) => {
    rt.setNotifier(() => {
      for (const e of rt.drainEvents())
        console.log(`  [${e.kind}${e.fault ? ', fault' : ''}] ${e.detail}`);
      for (let claim; (claim = rt.tryClaimHostJob()) !== null;) {
        let done = claim.resumeProcessed;
        let slices = 0;
        if (claim.resumed) console.log(`  claim: resumes at cursor ${claim.resumeCursor}, ${done} units done`);
        setImmediate(function slice() {
          slices++;
          do { unit(); done++; } while (done < stopAt && !rt.hostYieldCheck(claim.job));
          rt.hostProgress(claim.job, claim.runToken, `row-${done}`, done, total, done === stopAt);
          if (done < stopAt) return setImmediate(slice);
          if (done === total) rt.hostFinish(claim.job, claim.runToken);
          resolve(slices);
        });
      }
    });
  });

  const first = new tavrin.NativeJobRuntime(root, 2);
  first.registerHostJob({ name: 'reindex', installmentMs: 50 });
  first.schedule('reindex');
  const keepAlive = first.settle(1000);  // the notifier never keeps the process alive
  console.log(`first open: ${await host(first, 1200)} slices of 50 ms, then the process "stops" at 1200/${total}`);
  console.log('  busy when the settle ran out:', await keepAlive);
  await first.shutdown();

  fs.writeFileSync(path.join(root, '_qel_open', 'jobs', 'retired-job.json'), '{}');
  const second = new tavrin.NativeJobRuntime(root, 2);
  second.registerHostJob({ name: 'reindex', installmentMs: 50 });
  const finished = host(second, total);
  console.log('second open: resumeIncomplete ->', second.resumeIncomplete(), '; orphan markers ->', second.orphanMarkers());
  const busy = await second.settle(10000);
  console.log(`  ${await finished} slices; busy after settle: [${busy}]`);
  await new Promise((resolve) => setTimeout(resolve, 10));  // the last notification
  const [s] = second.status();
  console.log(`status: ${s.job} ${s.state}, ${s.processed}/${s.total} units, attempt ${s.attempt}, resumed ${s.resumed}`);
  await second.shutdown();
}

module.exports = main;
if (require.main === module) require('./run')(main);
