// The interop test's stateless SDK server as a process of its own, so the
// benchmark driver's event loop does not share a thread with the upstream.
// Takes the bearer token from BENCH_TOKEN, prints "port N" once it listens,
// and stops on SIGTERM or SIGINT.
import { startSdkHost } from '../tests/interop/sdk_host.mjs';

const token = process.env.BENCH_TOKEN;
if (!token) {
  process.stderr.write('sdk_server: BENCH_TOKEN is not set\n');
  process.exit(2);
}
const host = await startSdkHost(token);
// Every request is recorded there for the interop test; a benchmark would
// only grow that list.
host.answers.push = () => 0;
process.stdout.write(`port ${host.port}\n`);
const stop = async () => {
  await host.stop();
  process.exit(0);
};
process.once('SIGTERM', stop);
process.once('SIGINT', stop);
