// Reads Arrow IPC files with the apache-arrow npm package and prints one JSON
// object that maps each file's base name to a description of what the package
// found in it, in the same form as read_pyarrow.py writes (see there).
//
// The package is loaded from $OMBREL_TOOLS/node (scripts/setup.d/20-arrow-readers.sh).
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

const tools = process.env.OMBREL_TOOLS || path.join(os.homedir(), '.cache', 'ombrel');
const arrow = require(path.join(tools, 'node', 'node_modules', 'apache-arrow'));
const { Type, Precision, TimeUnit } = arrow;

function typeName(t) {
  switch (t.typeId) {
    case Type.Int: return (t.isSigned ? 'int' : 'uint') + t.bitWidth;
    case Type.Float:
      return { [Precision.HALF]: 'float16', [Precision.SINGLE]: 'float32', [Precision.DOUBLE]: 'float64' }[t.precision];
    case Type.Utf8: return 'utf8';
    case Type.Binary: return 'binary';
    case Type.Bool: return 'bool';
    case Type.Timestamp: {
      const unit = { [TimeUnit.SECOND]: 's', [TimeUnit.MILLISECOND]: 'ms', [TimeUnit.MICROSECOND]: 'us', [TimeUnit.NANOSECOND]: 'ns' }[t.unit];
      return `timestamp[${unit}]` + (t.timezone != null ? `, tz=${t.timezone}` : '');
    }
    default: return `unexpected:${t}`;
  }
}

const hex = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('hex');

function floatBits(value, width) {
  const view = new DataView(new ArrayBuffer(8));
  if (width === 4) {
    view.setFloat32(0, value, true);
    return view.getUint32(0, true).toString(16).padStart(8, '0');
  }
  view.setFloat64(0, value, true);
  return view.getBigUint64(0, true).toString(16).padStart(16, '0');
}

// The column's values; data is one arrow Data chunk of the column.
function columnValues(type, data, vector) {
  const out = [];
  for (let i = 0; i < data.length; i++) {
    if (!vector.isValid(i)) { out.push(null); continue; }
    switch (type.typeId) {
      case Type.Int: out.push(String(vector.get(i))); break;
      case Type.Float: out.push(floatBits(vector.get(i), type.precision === Precision.SINGLE ? 4 : 8)); break;
      case Type.Timestamp: {
        // The raw 64-bit counts: get() converts them to milliseconds.
        const raw = data.values;
        out.push(raw instanceof BigInt64Array
          ? String(raw[data.offset + i])
          : String((BigInt(raw[2 * (data.offset + i) + 1]) << 32n) | BigInt(raw[2 * (data.offset + i)] >>> 0)));
        break;
      }
      case Type.Binary: out.push(hex(vector.get(i))); break;
      default: out.push(vector.get(i));
    }
  }
  return out;
}

function pairs(map) {
  return [...(map || new Map()).entries()];
}

function describe(file) {
  const reader = arrow.RecordBatchReader.from(fs.readFileSync(file));
  reader.open();
  if (!reader.isFile()) throw new Error('not read as an Arrow file');
  const schema = reader.schema;
  // Iterating a file reader yields one empty batch for a file without any;
  // count and read the batches the footer lists instead.
  const batches = [];
  for (let i = 0; i < reader.numRecordBatches; i++) batches.push(reader.readRecordBatch(i));
  const columns = schema.fields.map(() => []);
  let rows = 0;
  for (const batch of batches) {
    rows += batch.numRows;
    schema.fields.forEach((f, i) => {
      const vector = batch.getChildAt(i);
      columns[i].push(...columnValues(f.type, vector.data[0], vector));
    });
  }
  return {
    metadata: pairs(schema.metadata),
    fields: schema.fields.map((f) => ({
      name: f.name, type: typeName(f.type), nullable: f.nullable, metadata: pairs(f.metadata),
    })),
    batches: batches.length,
    rows,
    columns,
  };
}

const out = {};
for (const file of process.argv.slice(2)) {
  try {
    out[path.basename(file)] = describe(file);
  } catch (e) {
    out[path.basename(file)] = { error: `${e.name}: ${e.message}` };
  }
}
process.stdout.write(JSON.stringify(out));
