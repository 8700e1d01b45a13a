// FIXME: the list of running and finished jobs is still to come.
export function DownloadsView() {
  return (
    <header className="view-head">
      <h1 className="title">Downloads</h1>
    </header>
  );
}
