// Lets chains of awaited calls run to their end: each await in a store or
// component costs a few microtask turns. Works under fake timers.
export async function drain(turns = 100): Promise<void> {
  for (let i = 0; i < turns; i += 1) await Promise.resolve();
}
