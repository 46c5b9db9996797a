// Sync Now shows each pair's plan before it runs (the default preference)
// and stays busy until the plans are answered and the batches have ended.
import { byText, type Program } from './program';

const SYNC_NOW = byText('Sync Now', 'button');
const CONFIRM = byText('Confirm', 'button');

// Confirms every plan shown until Sync Now is ready again.
export async function confirmPlans(program: Program, timeoutMs: number): Promise<void> {
  await program.waitFor(
    async () => {
      if ((await program.findAll(CONFIRM)).length > 0) {
        await program.click(CONFIRM);
        return false;
      }
      const [id] = await program.findAll(SYNC_NOW);
      return (
        id !== undefined &&
        (await program.execute<boolean>('return !arguments[0].disabled;', program.element(id)))
      );
    },
    'every plan confirmed and Sync Now ready',
    timeoutMs,
  );
}
