import { useDownloads, type DownloadJob } from "../../shared/downloads";
import { jobStatusText } from "./format";

function RunningJob({ job }: { job: DownloadJob }) {
  // Only a download knows how far it has got; checking and placing show an
  // indeterminate bar, which a progress element without a value draws.
  const value = job.stage === "downloading" ? job.received : undefined;
  return (
    <li className="card">
      <div className="product">
        <h2>{job.name}</h2>
        <p className="label">{job.stage}</p>
      </div>
      <div className="progress-wrap">
        <progress max={Math.max(job.total, 1)} value={value} />
        <p className="pending" data-numeric="">
          {jobStatusText(job)}
        </p>
      </div>
    </li>
  );
}

function FinishedJob({ job }: { job: DownloadJob }) {
  const failed = job.stage === "failed";
  return (
    <li className="card">
      <div className="product">
        <h2>{job.name}</h2>
        <p className="label">{failed ? "failed" : "done"}</p>
      </div>
      {failed ? (
        <p className="notice notice-error" role="alert">
          {jobStatusText(job)}
        </p>
      ) : (
        <p className="pending">{jobStatusText(job)}</p>
      )}
    </li>
  );
}

export function DownloadsView() {
  const { jobs, clearFinished } = useDownloads();
  const running = jobs.filter((job) => !job.finished);
  const finished = jobs.filter((job) => job.finished);
  return (
    <>
      <header className="view-head">
        <h1 className="title">Downloads</h1>
        <p className="subtitle">
          Anything being fetched right now. Every download is checked against the KAVRO Labs signing certificate
          before it is kept — anything that fails is deleted.
        </p>
      </header>
      {jobs.length === 0 ? (
        <div className="card">
          <p className="card-title">Nothing downloading.</p>
          <p className="pending">Start one from My Products and it appears here.</p>
        </div>
      ) : null}
      {running.length > 0 ? (
        <ul className="jobs">
          {running.map((job) => (
            <RunningJob key={job.slug} job={job} />
          ))}
        </ul>
      ) : null}
      {finished.length > 0 ? (
        <>
          <div className="row between">
            <p className="label">Recent</p>
            <button type="button" className="linkish" onClick={clearFinished}>
              Clear
            </button>
          </div>
          <ul className="jobs">
            {finished.map((job) => (
              <FinishedJob key={job.slug} job={job} />
            ))}
          </ul>
        </>
      ) : null}
    </>
  );
}
