"""Times pyarrow writing the table of src/encode/arrow_bench.cc (1,000,000
rows, 8 columns, the same values) as an Arrow IPC file into memory, with and
without nulls, so that the two figures can be compared in one run.

  $OMBREL_TOOLS/venv/bin/python tests/arrow_readers/bench_pyarrow.py [repetitions] [default|system]

"system" switches pyarrow to the C library's allocator, the one MarshalArrow
uses; pyarrow's default pool keeps freed pages for the next file, which spares
it the cost of touching fresh memory that a per-call heap buffer pays.

Wall and CPU time are both printed: on a loaded machine the CPU time is the
steadier figure to hold against the benchmark's CPU column. Only the write is
timed (schema + record batch + footer into a fresh
in-memory buffer), as the benchmark times MarshalArrow; building the arrays is
not.
"""

import sys
import time

import pyarrow as pa
import pyarrow.compute as pc

ROWS = 1_000_000


def table(with_nulls):
    i = pa.array(range(ROWS), pa.int64())
    mask = pc.equal(pc.remainder(i, 10), 3) if with_nulls else None

    def nullable(arr):
        return pc.if_else(mask, pa.nulls(ROWS, arr.type), arr) if with_nulls else arr

    t = pc.add(pc.multiply(i, 1_000_000_000), 1_700_000_000_000_000_000).cast(pa.timestamp("ns"))
    f64 = pc.multiply(i.cast(pa.float64()), 0.5)
    f64b = pc.divide(pc.remainder(i, 1000).cast(pa.float64()), 7.0)
    i64 = pc.multiply(i, 3)
    i32 = pc.remainder(i, 100000).cast(pa.int32())
    u8 = pc.remainder(i, 256).cast(pa.uint8())
    flag = pc.equal(pc.remainder(i, 3), 0)
    host = pa.array(["host-%d" % (k % 1000) for k in range(ROWS)], pa.string())
    cols = [t, nullable(f64), nullable(f64b), nullable(i64), nullable(i32), nullable(u8),
            nullable(flag), nullable(host)]
    names = ["time", "f64", "f64b", "i64", "i32", "u8", "flag", "host"]
    fields = [pa.field(n, c.type, nullable=(n != "time")) for n, c in zip(names, cols)]
    schema = pa.schema(fields, metadata={"name": "bench", "refId": "A"})
    # One contiguous chunk per column, like the frame's storage.
    return pa.Table.from_arrays([pa.concat_arrays([c]) if isinstance(c, pa.Array) else c.combine_chunks()
                                 for c in cols], schema=schema)


def write(tbl):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_file(sink, tbl.schema) as writer:
        writer.write_table(tbl, max_chunksize=None)
    return sink.getvalue()


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    pool = sys.argv[2] if len(sys.argv) > 2 else "default"
    if pool == "system":
        # The C library's malloc, as MarshalArrow uses: fresh pages per file.
        pa.set_memory_pool(pa.system_memory_pool())
    print("pyarrow", pa.__version__, "memory pool", pa.default_memory_pool().backend_name)
    for with_nulls in (False, True):
        tbl = table(with_nulls)
        size = write(tbl).size
        wall, cpu = [], []
        for _ in range(reps):
            start, start_cpu = time.perf_counter(), time.process_time()
            write(tbl)
            wall.append(time.perf_counter() - start)
            cpu.append(time.process_time() - start_cpu)
        wall.sort()
        cpu.sort()
        print("pyarrow_write/nulls:%d  wall median %.2f ms (min %.2f)  cpu median %.2f ms  file %.1f MB"
              % (with_nulls, 1e3 * wall[len(wall) // 2], 1e3 * wall[0], 1e3 * cpu[len(cpu) // 2], size / 1e6))


if __name__ == "__main__":
    main()
