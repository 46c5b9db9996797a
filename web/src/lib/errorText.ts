// The message of anything a promise can reject with: the bridge rejects with
// plain strings, the page's own code throws Error objects, and a careless
// `throw {...}` must still produce something readable.
export function errorText(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === 'string') return value;
  try {
    const json = JSON.stringify(value);
    // undefined, functions and symbols have no JSON text.
    if (typeof json === 'string') return json;
  } catch {
    // Cycles and BigInts end up here.
  }
  return String(value);
}
